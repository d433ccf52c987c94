// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { mount } from "../core/dialogTestDom";
import { conv } from "../core/testFixtures";
import { ConversationSidebar, type ConversationSidebarProps } from "./ConversationSidebar";

/**
 * A button's name as assistive technology computes it from its content, for the markup the
 * sidebar uses: hidden parts are skipped, an element with a role that takes its name from its
 * author (img) gives its `aria-label`, a generic element's `aria-label` is not used.
 */
function nameFromContent(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent ?? "";
  if (!(node instanceof Element) || node.getAttribute("aria-hidden") === "true") return "";
  if (node.getAttribute("role") === "img") return ` ${node.getAttribute("aria-label") ?? ""} `;
  return [...node.childNodes].map(nameFromContent).join("");
}

function sidebar(unread: number): ConversationSidebarProps {
  return {
    profile: { displayName: "Me", avatarId: 1 },
    contactRequests: [],
    visibleConversations: [conv("c1")],
    unreadCounts: { c1: unread },
    selected: "",
    searchQuery: "",
    searchStatus: "idle",
    online: true,
    reconnecting: false,
    retrySearch: () => undefined,
    setSelected: () => undefined,
    setSearchQuery: () => undefined,
    setProfileName: () => undefined,
    setProfileAvatar: () => undefined,
  };
}

describe("a conversation row's unread badge", () => {
  it.each([
    [120, "99+", "120 条未读消息"],
    [7, "7", "7 条未读消息"],
  ])("%i unread: shows %j and the row is announced with %j", async (unread, shown, announced) => {
    await mount(<ConversationSidebar {...sidebar(unread)} />);
    const row = document.querySelector('[data-conversation-id="c1"]')!;
    expect(row.querySelector(".sidebar-unread-badge")?.textContent).toBe(shown);
    const name = nameFromContent(row).replace(/\s+/g, " ");
    expect(name).toContain(announced);
    expect(name).not.toContain("99+");
  });
});
