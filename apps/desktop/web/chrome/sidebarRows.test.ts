import { describe, expect, it } from "vitest";
import { conv } from "../core/fixtures.testkit";
import { badgeText, filterRequests, rowUnread } from "./sidebarRows";

describe("sidebar rows", () => {
  const requests = [
    { id: "r1", user: { id: "u1", displayName: "Alice", avatarId: 1, accountNumber: "1" }, message: "", createdAt: "" },
    {
      id: "r2",
      user: { id: "u2", displayName: "Bob", avatarId: 1, accountNumber: "2" },
      message: "我是 ALICE 的同事",
      createdAt: "",
    },
  ];
  it("filters requests by name or message, blanks meaning no filter", () => {
    expect(filterRequests(requests, "   ")).toHaveLength(2);
    expect(filterRequests(requests, " alice ").map((r) => r.id)).toEqual(["r1", "r2"]);
    expect(filterRequests(requests, "bob").map((r) => r.id)).toEqual(["r2"]);
  });
  it("prefers the live unread count, also when it is 0", () => {
    expect(rowUnread(conv("c1", { unreadCount: 5 }), { c1: 0 })).toBe(0);
    expect(rowUnread(conv("c1", { unreadCount: 5 }), {})).toBe(5);
    expect(badgeText(100)).toBe("99+");
    expect(badgeText(99)).toBe("99");
  });
});
