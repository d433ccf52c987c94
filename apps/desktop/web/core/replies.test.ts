import { describe, expect, it } from "vitest";
import { UNEXPECTED_REPLY } from "./apiError";
import { conv, fileOf, msg } from "./fixtures.testkit";
import {
  acceptedRequest,
  contactRequestList,
  conversationList,
  liveMessage,
  memberList,
  messagePage,
  messageReply,
  messagesAround,
  readCursorReply,
  sessionReply,
} from "./replies";

const user = { id: "u1", displayName: "甲", avatarId: 3, accountNumber: "1001" };
const session = { accessToken: "a", refreshToken: "r", sessionId: "s1", deviceId: "d1", user, region: "cn" };
const group = conv("g1", {
  kind: "GROUP",
  otherUser: undefined,
  group: { name: "组", avatarId: 2, memberCount: 3, ownerUserId: "u1" },
});
const request = { id: "r1", user, message: "", createdAt: "2025-01-01T00:00:00Z" };

/** Calls the reader and returns what it threw. */
function refusal(read: (body: unknown) => unknown, body: unknown): unknown {
  try {
    read(body);
  } catch (error) {
    return error;
  }
  return undefined;
}

const refused = { name: "ApiError", status: 200, code: UNEXPECTED_REPLY, message: UNEXPECTED_REPLY };
const withMessage = (over: Record<string, unknown>) => ({ messages: [{ ...msg(1), ...over }], hasMore: false });
const withConversation = (c: unknown) => ({ conversations: [conv("c1"), c] });

describe("replies the page can use pass through whole", () => {
  it("keeps every key the server sent, and takes the tokens out of the session", () => {
    expect(sessionReply(session)).toEqual({
      accessToken: "a",
      refreshToken: "r",
      session: { sessionId: "s1", deviceId: "d1", user, region: "cn" },
    });
    expect(sessionReply({ ...session, refreshToken: undefined }).refreshToken).toBeNull();
    const list = [conv("c1", { lastMessage: { id: "m1", seq: 4, text: null, acceptedAt: "t" } }), group];
    expect(conversationList({ conversations: list })).toEqual(list);
    expect(conversationList({ conversations: [] })).toEqual([]);
    const messages = [msg(1), msg(2, { file: fileOf("a.txt", "text/plain"), text: null, recalledAt: "t" })];
    expect(messagePage({ messages, hasMore: true })).toEqual({ messages, hasMore: true });
    expect(messagesAround({ messages, hasOlder: false, hasNewer: true })).toEqual({
      messages,
      hasOlder: false,
      hasNewer: true,
    });
    expect(contactRequestList({ incoming: [request] })).toEqual([request]);
    expect(messageReply({ message: messages[0] })).toEqual(messages[0]);
    expect(readCursorReply({ lastReadSeq: "8", unreadCount: 0, nextSeq: "9" })).toMatchObject({ lastReadSeq: "8" });
    expect(memberList({ members: [{ ...user, online: true, role: "OWNER" }] })).toHaveLength(1);
    expect(acceptedRequest({ conversationId: "c9" })).toEqual({ conversationId: "c9" });
    expect(acceptedRequest(null)).toEqual({});
  });
});

describe("file names from the server", () => {
  it("lose the controls that would make them display as another name", () => {
    const page = messagePage(withMessage({ file: fileOf("\u202Egpj.exe\u2069", "image/jpeg"), text: null }));
    expect(page.messages[0].file!.filename).toBe("gpj.exe");
  });
});

describe("replies that lack what the caller needs are refused", () => {
  it.each<[string, (body: unknown) => unknown, unknown]>([
    ["a login with a number for user and token", sessionReply, { user: 5, accessToken: 7 }],
    ["a login without a token", sessionReply, { ...session, accessToken: undefined }],
    ["a login with an empty token", sessionReply, { ...session, accessToken: "" }],
    ["a login without a session id", sessionReply, { ...session, sessionId: undefined }],
    ["a login whose user has no id", sessionReply, { ...session, user: { ...user, id: undefined } }],
    ["a login with a refresh token that is not a text", sessionReply, { ...session, refreshToken: 1 }],
    ["null for the list", conversationList, null],
    ["a list that is a text", conversationList, { conversations: "nope" }],
    ["a list that is an object", conversationList, { conversations: { c1: conv("c1") } }],
    ["a bare array", conversationList, [conv("c1")]],
    ["a conversation without an id", conversationList, withConversation({ ...conv("c2"), id: undefined })],
    ["an unknown kind", conversationList, withConversation({ ...conv("c2"), kind: "CHANNEL" })],
    ["a read mark that is not a number", conversationList, withConversation({ ...conv("c2"), lastReadSeq: "abc" })],
    ["a negative unread count", conversationList, withConversation({ ...conv("c2"), unreadCount: -1 })],
    ["a direct one without the other user", conversationList, withConversation({ ...conv("c2"), otherUser: null })],
    [
      "a name that is an object",
      conversationList,
      withConversation(conv("c2", { otherUser: { ...user, displayName: {} as never } })),
    ],
    ["a group without its group", conversationList, withConversation({ ...group, group: undefined })],
    [
      "a last message without a time",
      conversationList,
      withConversation({ ...conv("c2"), lastMessage: { id: "m", seq: "1", text: "x" } }),
    ],
    ["a request list that is null", contactRequestList, { incoming: null }],
    ["a request without a user", contactRequestList, { incoming: [{ ...request, user: undefined }] }],
    ["a page without hasMore", messagePage, { messages: [] }],
    ["a page whose hasMore is a text", messagePage, { messages: [], hasMore: "yes" }],
    ["a page whose messages are null", messagePage, { messages: null, hasMore: false }],
    ["a message without an id", messagePage, withMessage({ id: undefined })],
    ["a message with a number for seq", messagePage, withMessage({ seq: 5 })],
    ["a message whose seq is not decimal", messagePage, withMessage({ seq: "5e3" })],
    ["a message whose text is an object", messagePage, withMessage({ text: { html: "<b>" } })],
    ["a message without a time", messagePage, withMessage({ acceptedAt: undefined })],
    ["an element that is null", messagePage, { messages: [null], hasMore: false }],
    ["an around page without hasNewer", messagesAround, { messages: [], hasOlder: false }],
    ["a sent reply without its message", messageReply, {}],
    ["a read reply without the unread count", readCursorReply, { lastReadSeq: "8", nextSeq: "9" }],
    ["an accept naming a number", acceptedRequest, { conversationId: 9 }],
    ["members that are not a list", memberList, { members: "all" }],
    ["a member without a role", memberList, { members: [{ ...user, online: true }] }],
  ])("%s", (_name, read, body) => {
    expect(refusal(read, body)).toMatchObject(refused);
  });
});

describe("a file or quote the views cannot show is taken out of its message, which stays", () => {
  const file = fileOf("a.png", "image/png");
  const quote = {
    messageId: "m0",
    seq: "3",
    senderUserId: "u1",
    senderName: "甲",
    kind: "PLAIN",
    summary: "你好",
    recalled: false,
  };
  const pageOf = (over: Record<string, unknown>) => ({
    messages: [msg(1), { ...msg(2), ...over }, msg(3)],
    hasMore: false,
  });

  it.each<[string, unknown]>([
    ["a file without its mime type", { ...file, mime: undefined }],
    ["a mime type that is a number", { ...file, mime: 7 }],
    ["a mime type that is null", { ...file, mime: null }],
    ["a file without a name", { id: "f1" }],
    ["a name that is an object", { ...file, filename: { a: 1 } }],
    ["an empty file id", { ...file, id: "" }],
    ["a size that is a number", { ...file, size: 10 }],
    ["a size that is not decimal", { ...file, size: "10 KB" }],
    ["a size past what a number holds exactly", { ...file, size: "99999999999999999" }],
    ["a chunk count that is a text", { ...file, chunkCount: "1" }],
    ["a negative voice length", { ...file, voiceDurationMs: -5 }],
    ["a file that is a text", "a.png"],
  ])("%s", (_name, bad) => {
    const { messages } = messagePage(pageOf({ file: bad, text: null }));
    expect(messages.map((m) => m.id)).toEqual(["m1", "m2", "m3"]);
    expect(messages[1]).toMatchObject({ id: "m2", file: null, fileUnreadable: true });
    expect(messages[0].fileUnreadable).toBeUndefined();
    expect(liveMessage({ ...msg(2), file: bad })).toMatchObject({ file: null, fileUnreadable: true });
  });

  it.each<[string, unknown]>([
    ["a quote without its summary", { messageId: "m0", senderName: "甲" }],
    ["a sender name that is a number", { ...quote, senderName: 1 }],
    ["a seq that is not decimal", { ...quote, seq: "x" }],
    ["a recalled mark that is a text", { ...quote, recalled: "yes" }],
    ["a quote that is a list", [quote]],
  ])("%s", (_name, bad) => {
    const { messages } = messagePage(pageOf({ quote: bad }));
    expect(messages[1]).toMatchObject({ text: msg(2).text, quote: null, quoteUnreadable: true });
  });

  it("keeps a well-formed file and quote as they came", () => {
    const { messages } = messagePage(pageOf({ file, quote, text: null }));
    expect(messages[1]).toEqual({ ...msg(2), file, quote, text: null });
  });

  it("refuses a live message that has no place in a list", () => {
    expect(refusal(liveMessage, { ...msg(2), id: "" })).toMatchObject(refused);
    expect(refusal(liveMessage, { ...msg(2), seq: "" })).toMatchObject(refused);
  });
});
