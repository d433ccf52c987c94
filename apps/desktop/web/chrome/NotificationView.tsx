import { X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type FocusEvent } from "react";
import type { MessageNotification } from "../core/ipc/records";
import { Button, IconButton } from "../core/ui";
import { defaultNotificationShell, type NotificationShell } from "./desktopNotifications";
import { NotificationTimers } from "./notificationTimers";
import "./notifications.css";

interface NotificationCardProps {
  item: MessageNotification;
  onOpen: (id: string) => void;
  onDismiss: (id: string) => void;
}

function NotificationCard({ item, onOpen, onDismiss }: NotificationCardProps) {
  return (
    <article
      className="desktop-message-notification"
      data-conversation-id={item.conversationId}
      data-notification-id={item.id}
    >
      <Button
        variant="ghost"
        className="desktop-notification-open"
        aria-label={`打开 ${item.title} 的会话`}
        onClick={() => onOpen(item.id)}
      >
        <img src="/favicon.ico" width={32} height={32} alt="" draggable={false} />
        <span className="desktop-notification-content">
          <span className="desktop-notification-brand">言舟 · 新消息</span>
          <strong className="desktop-notification-title">{item.title}</strong>
          <span className="desktop-notification-preview">{item.body}</span>
        </span>
      </Button>
      <IconButton className="desktop-notification-close" aria-label="关闭通知" onClick={() => onDismiss(item.id)}>
        <X size={15} />
      </IconButton>
    </article>
  );
}

export interface NotificationStackProps {
  items: MessageNotification[];
  onOpen: (id: string) => void;
  onDismiss: (id: string) => void;
  onPaused: (paused: boolean) => void;
  /** The page's monotonic clock. */
  now?: () => number;
}

export function NotificationStack({
  items,
  onOpen,
  onDismiss,
  onPaused,
  now = () => performance.now(),
}: NotificationStackProps) {
  const timers = useRef(new NotificationTimers());
  const flags = useRef({ hover: false, focus: false });
  const [paused, setPausedState] = useState(false);
  const latest = useRef({ onDismiss, onPaused, now });
  latest.current = { onDismiss, onPaused, now };

  const update = useCallback(() => {
    const p = flags.current.hover || flags.current.focus;
    timers.current.setPaused(p, latest.current.now());
    setPausedState(p);
    latest.current.onPaused(p);
  }, []);

  useEffect(() => {
    update();
  }, [update]);

  useEffect(() => {
    const t = timers.current;
    t.sync(items, latest.current.now());
    if (items.length === 0 && paused) {
      flags.current = { hover: false, focus: false };
      update();
      return undefined;
    }
    let timer: ReturnType<typeof setTimeout> | null = null;
    const schedule = () => {
      const d = t.nextDelay(latest.current.now());
      if (d === undefined) return;
      timer = setTimeout(() => {
        timer = null;
        for (const id of t.takeExpired(latest.current.now())) latest.current.onDismiss(id);
        schedule();
      }, d);
    };
    schedule();
    return () => {
      if (timer !== null) clearTimeout(timer);
    };
  }, [items, paused, update]);

  const onFocus = (e: FocusEvent<HTMLDivElement>) => {
    flags.current.focus = e.target instanceof Element && e.target.matches(":focus-visible");
    update();
  };
  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    if (e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget)) return;
    flags.current.focus = false;
    update();
  };

  return (
    <div
      className="desktop-notification-stack"
      aria-label="新消息通知"
      aria-live="polite"
      onMouseEnter={() => {
        flags.current.hover = true;
        update();
      }}
      onMouseLeave={() => {
        flags.current.hover = false;
        update();
      }}
      onFocus={onFocus}
      onBlur={onBlur}
    >
      {items.map((item) => (
        <NotificationCard key={item.conversationId} item={item} onOpen={onOpen} onDismiss={onDismiss} />
      ))}
    </div>
  );
}

/** The notification window's page: the shell's card list, nothing of its own. */
export function NotificationWindowRoot({ shell = defaultNotificationShell }: { shell?: NotificationShell }) {
  const [items, setItems] = useState<MessageNotification[]>([]);
  const shellRef = useRef(shell);
  shellRef.current = shell;

  useEffect(() => {
    document.documentElement.classList.add("desktop-notifications-root");
    document.body.classList.add("desktop-notifications-body");
    const sh = shellRef.current;
    let mounted = true;
    let received = false;
    let stop: (() => Promise<void> | void) | null = null;
    sh.listen("message-notifications-updated", (payload) => {
      received = true;
      if (mounted) setItems(Array.isArray(payload) ? payload : []);
    })
      .then(async (unlisten) => {
        if (!mounted) {
          await unlisten();
          return;
        }
        stop = unlisten;
        const list = await sh.invoke("message_notifications", {});
        if (mounted && !received) setItems(Array.isArray(list) ? (list as MessageNotification[]) : []);
      })
      .catch((error: unknown) => sh.warn("加载消息通知失败", error));
    return () => {
      mounted = false;
      if (stop) Promise.resolve(stop()).catch(() => undefined);
    };
  }, []);

  const call = (command: string, args: Record<string, unknown>, failure: string) => {
    const sh = shellRef.current;
    sh.invoke(command, args).catch((error: unknown) => sh.warn(failure, error));
  };

  return (
    <NotificationStack
      items={items}
      onOpen={(id) => call("open_message_notification", { id }, "打开通知会话失败")}
      onDismiss={(id) => call("dismiss_message_notification", { id }, "关闭消息通知失败")}
      onPaused={(hovered) => call("set_notification_hovered", { hovered }, "更新通知悬停状态失败")}
    />
  );
}
