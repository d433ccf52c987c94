import { useCallback, useEffect, useRef } from "react";
import { randomUuid } from "../core/api";
import { invoke, listen, type ShellEventHandler } from "../core/ipc/client";
import type { ShellEventName } from "../core/ipc/generated/commands";
import type { OpenConversationPayload } from "../core/ipc/records";
import type { ChatMessage, Conversation } from "../core/records";
import { cutText } from "../core/text";

/** A card as the chat controller hands it over; the bridge adds the session id. */
export interface PendingNotification {
  id: string;
  conversationId: string;
  title: string;
  body: string;
  unreadCount?: number;
}

const fallbackTitle = "言舟 · 新消息";
const bodyLimit = 160;

/** Takes the cards of a conversation off the desktop (the user is looking at it). */
export function dismissConversationNotifications(conversationId: string): Promise<null> {
  return invoke("dismiss_conversation_notifications", { conversationId });
}

export function notificationTitle(conversation: Conversation | null | undefined): string {
  if (!conversation) return fallbackTitle;
  const name = conversation.kind === "GROUP" ? conversation.group?.name : conversation.otherUser?.displayName;
  return name ? name : fallbackTitle;
}

export function notificationBody(message: ChatMessage): string {
  const file = message.file;
  if (file && file.voiceDurationMs) return `[语音] ${Math.ceil(file.voiceDurationMs / 1000)}秒`;
  if (file) {
    const mime = file.mime ?? "";
    const kind = mime.startsWith("image/")
      ? "图片"
      : mime.startsWith("video/")
        ? "视频"
        : mime.startsWith("audio/")
          ? "音频"
          : "文件";
    return cutText(`[${kind}] ${file.filename}`, bodyLimit);
  }
  if (message.payloadKind === "ENCRYPTED") return "收到一条加密消息";
  const text = cutText((message.text ?? "").replace(/\s+/gu, " ").trim(), bodyLimit);
  return text === "" ? "收到一条新消息" : text;
}

/** The body the shell gets while notification content is hidden. */
function hiddenBody(unreadCount: number | undefined): string {
  return `收到了${Math.max(1, unreadCount ?? 1)}条消息`;
}

/** The services the bridge talks to; the shell's invoke and listen by default. */
export interface NotificationShell {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen<E extends ShellEventName>(event: E, handler: ShellEventHandler<E>): Promise<() => Promise<void> | void>;
  randomUuid(): string;
  warn(text: string, error: unknown): void;
}

export const defaultNotificationShell: NotificationShell = {
  invoke: (command, args) => (invoke as (c: string, a: Record<string, unknown>) => Promise<unknown>)(command, args),
  listen: (event, handler) => listen(event, handler),
  randomUuid,
  warn: (text, error) => console.warn(text, error),
};

interface SessionRecord {
  token: string;
  ready: Promise<void>;
}

/**
 * The main page's side of desktop notifications: one notification session with the shell per
 * mount and login session, the privacy flag kept in step, and card clicks turned into opening
 * that conversation.
 */
export function useDesktopNotifications(
  platform: string,
  loginSessionId: string,
  hideContent: boolean,
  onOpen: (conversationId: string) => void,
  shell: NotificationShell = defaultNotificationShell,
): (notification: PendingNotification) => Promise<void> {
  const hideRef = useRef(hideContent);
  hideRef.current = hideContent;
  const openRef = useRef(onOpen);
  openRef.current = onOpen;
  const shellRef = useRef(shell);
  shellRef.current = shell;
  const record = useRef<SessionRecord | null>(null);

  useEffect(() => {
    if (platform !== "desktop" || loginSessionId === "") return undefined;
    const sh = shellRef.current;
    let alive = true;
    let stop: (() => Promise<void> | void) | null = null;
    const token = `${loginSessionId}:${sh.randomUuid()}`;
    const ready = (async () => {
      const unlisten = await sh.listen("open-notification-conversation", (payload) => {
        const p = payload as Partial<OpenConversationPayload> | null;
        if (alive && p && p.sessionId === token && typeof p.conversationId === "string")
          openRef.current(p.conversationId);
      });
      if (!alive) {
        await unlisten();
        return;
      }
      stop = unlisten;
      await sh.invoke("set_notification_session", { sessionId: token, hideContent: hideRef.current });
      if (!alive) await sh.invoke("clear_notification_session", { sessionId: token });
    })();
    const current: SessionRecord = { token, ready };
    record.current = current;
    ready.catch((error: unknown) => sh.warn("初始化桌面通知失败", error));
    return () => {
      alive = false;
      if (record.current === current) record.current = null;
      if (stop) {
        const s = stop;
        stop = null;
        Promise.resolve()
          .then(() => s())
          .catch(() => undefined);
      }
      sh.invoke("clear_notification_session", { sessionId: token }).catch((error: unknown) =>
        sh.warn("清理桌面通知失败", error),
      );
    };
  }, [platform, loginSessionId]);

  useEffect(() => {
    const current = record.current;
    if (!current) return;
    const sh = shellRef.current;
    current.ready
      .then(async () => {
        if (record.current !== current) return;
        await sh.invoke("set_notification_privacy", { sessionId: current.token, hideContent: hideRef.current });
      })
      .catch((error: unknown) => sh.warn("更新通知内容设置失败", error));
  }, [platform, loginSessionId, hideContent]);

  return useCallback(async (notification: PendingNotification) => {
    const sh = shellRef.current;
    try {
      const current = record.current;
      if (!current) return;
      await current.ready;
      if (record.current !== current) return;
      const sent = { ...notification, unreadCount: notification.unreadCount ?? 1, sessionId: current.token };
      if (hideRef.current) sent.body = hiddenBody(notification.unreadCount);
      await sh.invoke("show_message_notification", { notification: sent });
    } catch (error) {
      sh.warn("显示新消息通知失败", error);
    }
  }, []);
}
