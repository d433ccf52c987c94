import { cutText } from "../core/text";
import type { GroupMember } from "./useGroupMembers";

export const composerMaxLength = 16_384;

export interface EnterKey {
  key: string;
  isComposing?: boolean;
  keyCode?: number;
  shiftKey?: boolean;
  altKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

/** Whether a key press in the composer sends: Enter (or Ctrl+Enter with the setting on), never during composition. */
export function shouldSendOnEnter(event: EnterKey, sendWithCtrlEnter: boolean): boolean {
  if (event.key !== "Enter") return false;
  if (event.isComposing || event.keyCode === 229) return false;
  if (event.shiftKey || event.altKey) return false;
  const ctrl = Boolean(event.ctrlKey || event.metaKey);
  return sendWithCtrlEnter ? ctrl : !ctrl;
}

export interface MentionQuery {
  start: number;
  end: number;
  query: string;
}

/** The mention being typed at the caret: "@" at the start or after a non-word character, then no blank or "@". */
export function findMentionQuery(text: string, caret: number): MentionQuery | null {
  const before = text.slice(0, Math.max(0, Math.min(caret, text.length)));
  const match = /(^|[^A-Za-z0-9_@])@([^@\s]*)$/u.exec(before);
  if (!match) return null;
  const start = before.length - match[2].length - 1;
  return { start, end: before.length, query: match[2] };
}

/** The members a query offers, in the member map's order, never the user. */
export function mentionCandidates(
  members: ReadonlyMap<string, GroupMember> | undefined,
  selfId: string,
  query: string,
): GroupMember[] {
  if (!members) return [];
  const q = query.toLocaleLowerCase();
  const out: GroupMember[] = [];
  for (const m of members.values()) {
    if (m.id === selfId) continue;
    if ((m.displayName ?? "").toLocaleLowerCase().includes(q) || (m.accountNumber ?? "").includes(query)) out.push(m);
  }
  return out;
}

/** The text after choosing a member, and where the caret goes; null when it would be too long. */
export function insertMention(
  text: string,
  mention: MentionQuery,
  displayName: string,
): { text: string; caret: number } | null {
  const inserted = `@${displayName} `;
  const next = text.slice(0, mention.start) + inserted + text.slice(mention.end);
  if (next.length > composerMaxLength) return null;
  return { text: next, caret: mention.start + inserted.length };
}

/** The text after a paste replaced the selection, cut to the composer's limit. */
export function insertPastedText(
  text: string,
  start: number,
  end: number,
  pasted: string,
): { text: string; caret: number } {
  const next = cutText(text.slice(0, start) + pasted + text.slice(end), composerMaxLength);
  return { text: next, caret: Math.min(start + pasted.length, next.length) };
}

export interface PickerPlacement {
  left: number;
  bottom: number;
  width: number;
  maxHeight: number;
}

/** The picker popup's fixed position above the text area, kept inside the visual viewport. */
export function placePicker(
  area: { left: number; top: number },
  viewport: { width: number; height: number; offsetTop: number },
  innerHeight: number,
): PickerPlacement {
  return {
    left: Math.max(8, Math.min(area.left, viewport.width - 288)),
    bottom: innerHeight - area.top + 8,
    width: Math.min(280, viewport.width - 16),
    maxHeight: Math.max(80, Math.min(260, area.top - viewport.offsetTop - 16, viewport.height - 16)),
  };
}

/** The next active option for an arrow key, wrapping around at both ends. */
export function moveActive(index: number, count: number, step: 1 | -1): number {
  if (count <= 0) return 0;
  return (((index + step) % count) + count) % count;
}
