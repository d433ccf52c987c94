// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { mount } from "../core/dialogDom.testkit";
import { conv } from "../core/fixtures.testkit";
import { ConversationSidebar, type ConversationSidebarProps } from "./ConversationSidebar";

// Each conversation row asks for its time label once a render: counts the rows rendered.
const labelled = vi.hoisted(() => ({ count: 0 }));
vi.mock("./timeLabels", async (original) => {
  const real = await original<typeof import("./timeLabels")>();
  return {
    ...real,
    conversationTimeLabel: (...args: Parameters<typeof real.conversationTimeLabel>) => {
      labelled.count += 1;
      return real.conversationTimeLabel(...args);
    },
  };
});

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

describe("a live message", () => {
  it("renders the row of its conversation only, with the new preview and count", async () => {
    const at = "2025-01-01T00:00:00.000Z";
    const last = (id: string, text: string) => ({ id, seq: "1", text, acceptedAt: at });
    const list = ["c1", "c2", "c3"].map((id) => conv(id, { lastMessage: last(`${id}-1`, "old") }));
    const props = { ...sidebar(0), visibleConversations: list, unreadCounts: { c1: 0, c2: 0, c3: 0 } };
    await mount(<ConversationSidebar {...props} />);
    labelled.count = 0;
    const moved = { ...list[1], lastMessage: last("c2-2", "new") };
    await mount(
      <ConversationSidebar
        {...props}
        visibleConversations={[moved, list[0], list[2]]}
        unreadCounts={{ c1: 0, c2: 1, c3: 0 }}
      />,
    );
    expect(labelled.count).toBe(1);
    const rows = [...document.querySelectorAll<HTMLElement>("[data-conversation-id]")];
    expect(rows.map((r) => r.dataset.conversationId)).toEqual(["c2", "c1", "c3"]);
    expect(rows[0].querySelector(".sidebar-row-preview")?.textContent).toBe("new");
    expect(rows[0].dataset.unread).toBe("1");
  });
});
