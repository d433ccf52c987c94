import { Copy, type LucideIcon } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import { errorText } from "../errorText";
import { listen } from "../listen";
import { Button } from "./kit";

export interface MessageAction {
  label: string;
  icon: LucideIcon;
  run: () => unknown;
  disabled?: boolean;
  danger?: boolean;
}

export interface MessageMenuProps {
  x: number;
  y: number;
  hasFile: boolean;
  onCopy?: () => unknown;
  actions?: MessageAction[];
  onClose: () => void;
  anchor?: RefObject<HTMLElement | null>;
  id: string;
  label?: string;
  className?: string;
}

const margin = 8;

/** Where the menu goes: above the anchor (below when there is no room), else at the point; kept on screen. */
export function placeMenu(
  menu: { width: number; height: number },
  viewport: { width: number; height: number },
  point: { x: number; y: number },
  anchor?: { left: number; top: number; bottom: number },
): { left: number; top: number } {
  let left = point.x;
  let top = point.y;
  if (anchor) {
    left = anchor.left;
    top = anchor.top - menu.height - margin;
    if (top < margin && anchor.bottom + menu.height + margin <= viewport.height) top = anchor.bottom + margin;
  }
  left = Math.max(margin, Math.min(left, viewport.width - menu.width - margin));
  top = Math.max(margin, Math.min(top, viewport.height - menu.height - margin));
  return { left, top };
}

export function MessageMenu({
  x,
  y,
  hasFile,
  onCopy,
  actions,
  onClose,
  anchor,
  id,
  label = "消息菜单",
  className = "",
}: MessageMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [error, setError] = useState("");
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null);
  const items: MessageAction[] = actions ?? (onCopy ? [{ label: "复制", icon: Copy, run: onCopy }] : []);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  // Where the focus was when the menu opened; taken before the menu takes it.
  const previousFocus = useRef<Element | null>(null);
  useLayoutEffect(() => {
    previousFocus.current = document.activeElement;
  }, []);

  const place = () => {
    const el = ref.current;
    if (!el) return;
    const rect = el.getBoundingClientRect();
    const a = anchor?.current?.getBoundingClientRect();
    const next = placeMenu(
      { width: rect.width, height: rect.height },
      { width: window.innerWidth, height: window.innerHeight },
      { x, y },
      a,
    );
    // Shown at once: a hidden menu could not take the focus below.
    el.style.left = `${next.left}px`;
    el.style.top = `${next.top}px`;
    el.style.visibility = "";
    setPosition(next);
    const first = el.querySelector<HTMLButtonElement>(".message-context-menu-item:not(:disabled)");
    first?.focus({ preventScroll: true });
  };
  useLayoutEffect(place, [x, y, anchor, hasFile, error, items.length]);

  useEffect(() => {
    const previous = previousFocus.current instanceof HTMLElement ? previousFocus.current : null;
    const inside = (t: EventTarget | null) => t instanceof Node && ref.current?.contains(t);
    const onPointer = (e: PointerEvent) => {
      if (!inside(e.target) && !(e.target instanceof Node && anchor?.current?.contains(e.target))) closeRef.current();
    };
    const onScroll = (e: Event) => {
      if (!inside(e.target)) closeRef.current();
    };
    const onResize = () => (anchor ? place() : closeRef.current());
    const onBlur = () => closeRef.current();
    const unlisten = [
      listen(document, "pointerdown", onPointer, { capture: true }),
      listen(window, "scroll", onScroll, { capture: true }),
      listen(window, "resize", onResize),
      listen(window, "blur", onBlur),
    ];
    return () => {
      for (const off of unlisten) off();
      if (document.activeElement === document.body) {
        // The anchor as it is when the menu closes takes the focus back.
        // eslint-disable-next-line react-hooks/exhaustive-deps
        const target = previous && document.contains(previous) ? previous : anchor?.current;
        if (target && document.contains(target)) target.focus({ preventScroll: true });
      }
    };
  }, [anchor]); // eslint-disable-line react-hooks/exhaustive-deps

  const runItem = async (item: MessageAction) => {
    if (item.disabled || running !== null) return;
    setRunning(item.label);
    setError("");
    try {
      await item.run();
      onClose();
    } catch (e) {
      setError(errorText(typeof e === "string" ? new Error(e) : e, "操作失败，请重试"));
    } finally {
      setRunning(null);
    }
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === "Escape" || e.key === "Tab") {
      if (e.key === "Escape") e.preventDefault();
      onClose();
      return;
    }
    const buttons = [
      ...(ref.current?.querySelectorAll<HTMLButtonElement>(".message-context-menu-item:not(:disabled)") ?? []),
    ];
    if (buttons.length === 0) return;
    const index = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const go = (i: number) => {
      e.preventDefault();
      buttons[(i + buttons.length) % buttons.length].focus();
    };
    if (e.key === "ArrowDown") go(index + 1);
    else if (e.key === "ArrowUp") go(index < 0 ? buttons.length - 1 : index - 1);
    else if (e.key === "Home") go(0);
    else if (e.key === "End") go(buttons.length - 1);
  };

  return createPortal(
    <div
      ref={ref}
      role="menu"
      id={id}
      aria-label={label}
      className={className ? `message-context-menu ${className}` : "message-context-menu"}
      style={position ? { left: position.left, top: position.top } : { left: x, top: y, visibility: "hidden" }}
      onContextMenu={(e) => e.preventDefault()}
      onKeyDown={onKeyDown}
    >
      {items.map((item) => {
        const Icon = item.icon;
        return (
          <Button
            key={item.label}
            variant="ghost"
            type="button"
            role="menuitem"
            tabIndex={-1}
            className={
              item.danger ? "message-context-menu-item message-context-menu-item-danger" : "message-context-menu-item"
            }
            disabled={Boolean(item.disabled) || running !== null}
            onClick={() => void runItem(item)}
          >
            <Icon size={16} aria-hidden="true" />
            {running === item.label ? `正在${item.label}…` : item.label}
          </Button>
        );
      })}
      {error ? (
        <p className="message-context-menu-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>,
    document.body,
  );
}
