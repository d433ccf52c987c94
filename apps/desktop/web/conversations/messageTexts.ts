import { seqValue } from "./seq";

/** The read mark of an own direct message: read once the other user's read position reaches it. */
export function readMark(seq: string, otherReadSeq: string): "已读" | "未读" {
  return seqValue(seq) <= seqValue(otherReadSeq) ? "已读" : "未读";
}

/** The text of a recalled row. */
export function recallText(own: boolean, group: boolean, name: string): string {
  if (own) return "你撤回了一条消息";
  if (group) return `${name}撤回了一条消息`;
  return "对方撤回了一条消息";
}

/** The accessible name of the button that goes back to the newest messages. */
export function latestButtonLabel(unread: number): string {
  return unread > 0 ? `${unread} 条新消息，回到底部` : "回到底部";
}
