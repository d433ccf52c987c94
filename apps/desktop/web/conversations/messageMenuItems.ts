import { Copy, Quote, RotateCcw, Trash } from "lucide-react";
import type { ChatMessage } from "../core/records";
import type { MessageAction } from "../core/ui";
import { canRecall } from "./messageHelpers";

export interface MenuContext {
  userId: string;
  online: boolean;
  submitting: boolean;
  senderName: string;
  now?: number;
  copyText: (text: string) => unknown;
  quoteMessage: (message: ChatMessage, senderName: string) => void;
  recall: (message: ChatMessage) => unknown;
  deleteMessage: (message: ChatMessage) => unknown;
  /** The own items of a file message (from its attachment view), before the common items. */
  fileItems?: (message: ChatMessage) => MessageAction[];
}

/** The items every message row ends with: quote, recall (own, online, inside the recall window), delete. */
function commonItems(message: ChatMessage, ctx: MenuContext): MessageAction[] {
  const items: MessageAction[] = [
    { label: "引用", icon: Quote, disabled: ctx.submitting, run: () => ctx.quoteMessage(message, ctx.senderName) },
  ];
  if (ctx.online && canRecall(message, ctx.userId, ctx.now)) {
    items.push({ label: "撤回", icon: RotateCcw, run: () => ctx.recall(message) });
  }
  items.push({ label: "删除", icon: Trash, danger: true, run: () => ctx.deleteMessage(message) });
  return items;
}

/** The whole menu of a message row. File rows without a mounted attachment view get the common items only. */
export function messageMenuItems(message: ChatMessage, ctx: MenuContext): MessageAction[] {
  if (message.recalledAt) return [{ label: "删除", icon: Trash, danger: true, run: () => ctx.deleteMessage(message) }];
  if (message.file) return [...(ctx.fileItems?.(message) ?? []), ...commonItems(message, ctx)];
  const copy: MessageAction = {
    label: "复制",
    icon: Copy,
    run: () => {
      if (message.text === null || message.text === undefined) throw new Error("消息内容尚未解密，暂时无法复制");
      return ctx.copyText(message.text);
    },
  };
  return [copy, ...commonItems(message, ctx)];
}
