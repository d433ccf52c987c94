import { describe, expect, it } from "vitest";
import {
  composerMaxLength,
  findMentionQuery,
  insertMention,
  insertPastedText,
  mentionCandidates,
  moveActive,
  placePicker,
  shouldSendOnEnter,
} from "./mentions";
import type { GroupMember } from "./useGroupMembers";

describe("shouldSendOnEnter", () => {
  const e = (over: object) => ({ key: "Enter", ...over });
  it.each([
    [e({}), false, true],
    [e({ shiftKey: true }), false, false],
    [e({ ctrlKey: true }), false, false],
    [e({ metaKey: true }), false, false],
    [e({ altKey: true }), false, false],
    [e({}), true, false],
    [e({ ctrlKey: true }), true, true],
    [e({ metaKey: true }), true, true],
    [e({ ctrlKey: true, altKey: true }), true, false],
    [e({ isComposing: true }), false, false],
    [e({ keyCode: 229 }), false, false],
    [e({ ctrlKey: true, isComposing: true }), true, false],
    [{ key: "a" }, false, false],
  ])("%o with ctrl-enter %s sends: %s", (event, setting, expected) => {
    expect(shouldSendOnEnter(event, setting)).toBe(expected);
  });
});

describe("findMentionQuery", () => {
  it.each([
    ["@", 1, { start: 0, end: 1, query: "" }],
    ["hi @al", 6, { start: 3, end: 6, query: "al" }],
    ["你好@张", 4, { start: 2, end: 4, query: "张" }],
    ["mail a@b", 8, null],
    ["x1@", 3, null],
    ["_@", 2, null],
    ["@@a", 3, null],
    ["@al ", 4, null],
    ["@al bob", 3, { start: 0, end: 3, query: "al" }],
  ])("%j at %i", (text, caret, expected) => {
    expect(findMentionQuery(text, caret)).toEqual(expected);
  });
});

const member = (id: string, displayName: string, accountNumber: string): GroupMember => ({
  id,
  displayName,
  accountNumber,
  avatarId: 1,
  online: false,
  role: "MEMBER",
});
const members = new Map([
  ["me", member("me", "Me", "10001")],
  ["a", member("a", "ALICE", "10002")],
  ["b", member("b", "Bob", "20345")],
  ["c", member("c", "张三", "10003")],
]);

describe("mentionCandidates", () => {
  it("offers every member but the user for an empty query, in map order", () => {
    expect(mentionCandidates(members, "me", "").map((m) => m.id)).toEqual(["a", "b", "c"]);
  });
  it("matches names case-insensitively and account numbers as typed", () => {
    expect(mentionCandidates(members, "me", "ali").map((m) => m.id)).toEqual(["a"]);
    expect(mentionCandidates(members, "me", "034").map((m) => m.id)).toEqual(["b"]);
    expect(mentionCandidates(members, "me", "1000").map((m) => m.id)).toEqual(["a", "c"]);
    expect(mentionCandidates(members, "me", "zz")).toEqual([]);
  });
  it("offers nothing while members are not loaded", () => {
    expect(mentionCandidates(undefined, "me", "")).toEqual([]);
  });
});

describe("inserting", () => {
  it("replaces the query with the name and a blank, caret after the blank", () => {
    expect(insertMention("hi @al!", { start: 3, end: 6, query: "al" }, "ALICE")).toEqual({
      text: "hi @ALICE !",
      caret: 10,
    });
  });
  it("refuses a mention that would exceed the limit", () => {
    const text = "x".repeat(composerMaxLength - 3) + "@a";
    expect(insertMention(text, { start: text.length - 2, end: text.length, query: "a" }, "Bob")).toBeNull();
  });
  it("cuts a paste to the limit and replaces the selection", () => {
    expect(insertPastedText("abcdef", 1, 3, "XY")).toEqual({ text: "aXYdef", caret: 3 });
    const r = insertPastedText("x".repeat(16_380), 16_380, 16_380, "0123456789");
    expect(r.text.length).toBe(composerMaxLength);
    expect(r.text.endsWith("0123")).toBe(true);
  });
});

describe("picker placement and keys", () => {
  it("sits 8 px above the text area, inside the viewport", () => {
    expect(placePicker({ left: 500, top: 700 }, { width: 600, height: 800, offsetTop: 0 }, 800)).toEqual({
      left: 312,
      bottom: 108,
      width: 280,
      maxHeight: 260,
    });
    expect(placePicker({ left: 2, top: 90 }, { width: 200, height: 400, offsetTop: 0 }, 400)).toEqual({
      left: 8,
      bottom: 318,
      width: 184,
      maxHeight: 80,
    });
  });
  it("wraps the active option at both ends", () => {
    expect(moveActive(2, 3, 1)).toBe(0);
    expect(moveActive(0, 3, -1)).toBe(2);
    expect(moveActive(0, 0, 1)).toBe(0);
  });
});
