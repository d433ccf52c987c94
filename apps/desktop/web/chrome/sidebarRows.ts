import type { ContactRequest, Conversation } from "../core/records";

/** The contact requests the search text lets through, in their own order. */
export function filterRequests(requests: ContactRequest[], searchQuery: string): ContactRequest[] {
  const q = searchQuery.trim().toLocaleLowerCase();
  if (q === "") return requests;
  return requests.filter(
    (r) =>
      (r.user?.displayName ?? "").toLocaleLowerCase().includes(q) || (r.message ?? "").toLocaleLowerCase().includes(q),
  );
}

/** A row's unread count: the live count wins over the conversation's own, also when it is 0. */
export function rowUnread(conversation: Conversation, unreadCounts: Record<string, number>): number {
  if (Object.prototype.hasOwnProperty.call(unreadCounts, conversation.id)) return unreadCounts[conversation.id] ?? 0;
  return conversation.unreadCount ?? 0;
}

/** The unread badge's text. */
export function badgeText(unread: number): string {
  return unread > 99 ? "99+" : String(unread);
}
