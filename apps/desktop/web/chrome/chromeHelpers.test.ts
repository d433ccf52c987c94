import { describe, expect, it } from "vitest";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { conv, fileOf, msg } from "../core/fixtures.testkit";
import { GroupAvatar, nextGroupAvatarId, randomGroupAvatarId } from "./GroupAvatar";
import { notificationBody, notificationTitle } from "./desktopNotifications";
import { conversationTimeLabel, messageTimeLabel } from "./timeLabels";

const now = new Date(2025, 5, 18, 15, 30); // a Wednesday
const local = (...parts: [number, number, number, number?, number?, number?, number?]) =>
  new Date(...(parts as [number, number, number])).toISOString();
const midnight = new Date(2025, 5, 18).getTime();
const day = 86_400_000;

describe("time labels", () => {
  it.each([
    [new Date(midnight).toISOString(), "00:00", "00:00"],
    [local(2025, 5, 18, 23, 59), "23:59", "23:59"],
    [new Date(midnight - 1).toISOString(), "昨天", "昨天 23:59"],
    [new Date(midnight - day).toISOString(), "昨天", "昨天 00:00"],
    [new Date(midnight - 6 * day).toISOString(), "周四", "周四 00:00"],
    [new Date(midnight - 6 * day - 1).toISOString(), "6月11日", "6月11号 23:59"],
    [local(2023, 0, 5, 9, 5), "2023/1/5", "2023年1月5号 09:05"],
    ["nonsense", "", ""],
    ["", "", ""],
  ])("%s", (text, sidebar, separator) => {
    expect(conversationTimeLabel(text, now)).toBe(sidebar);
    expect(messageTimeLabel(text, now)).toBe(separator);
  });
  it("gives the last days of the previous year a weekday", () => {
    const jan2 = new Date(2026, 0, 2, 12);
    expect(conversationTimeLabel(local(2025, 11, 31, 8, 0), jan2)).toBe("周三");
  });
});

describe("group avatars", () => {
  it.each([
    [4, 4],
    [0, 1],
    [10, 1],
    [2.5, 1],
    [undefined, 1],
  ])("id %s shows %s", (id, shown) =>
    expect(renderToStaticMarkup(createElement(GroupAvatar, { avatarId: id }))).toContain(
      `src="/group-avatars/${shown}.jpg"`,
    ),
  );
  it("cycles and picks within the list", () => {
    expect(nextGroupAvatarId(4)).toBe(5);
    expect(nextGroupAvatarId(9)).toBe(1);
    expect(nextGroupAvatarId(42)).toBe(1);
    expect(randomGroupAvatarId(() => 0)).toBe(1);
    expect(randomGroupAvatarId(() => 0.9999)).toBe(9);
  });
});

describe("notification texts", () => {
  it("titles a group by its name, a direct chat by the other user", () => {
    expect(
      notificationTitle(
        conv("g", { kind: "GROUP", group: { name: "项目组", avatarId: 1, memberCount: 3, ownerUserId: "x" } }),
      ),
    ).toBe("项目组");
    expect(
      notificationTitle(
        conv("g", { kind: "GROUP", group: { name: "", avatarId: 1, memberCount: 3, ownerUserId: "x" } }),
      ),
    ).toBe("言舟 · 新消息");
    expect(notificationTitle(conv("d"))).toBe("User d");
    expect(notificationTitle(undefined)).toBe("言舟 · 新消息");
  });
  it.each([
    [msg(1, { text: "  a \n\n b  " }), "a b"],
    [msg(1, { text: " \n " }), "收到一条新消息"],
    [msg(1, { text: null }), "收到一条新消息"],
    [msg(1, { text: "x".repeat(200) }), "x".repeat(160)],
    [msg(1, { payloadKind: "ENCRYPTED", text: null }), "收到一条加密消息"],
    [msg(1, { file: fileOf("a.mp3", "audio/mpeg", 1_001) }), "[语音] 2秒"],
    [msg(1, { file: fileOf("r.pdf", "application/pdf") }), "[文件] r.pdf"],
    [msg(1, { file: fileOf("p.png", "image/png") }), "[图片] p.png"],
    [msg(1, { file: fileOf("v.mp4", "video/mp4") }), "[视频] v.mp4"],
  ])("body of %#", (m, body) => expect(notificationBody(m)).toBe(body));
});
