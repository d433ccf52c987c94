import { useEffect, useRef, type ReactNode } from "react";
import { listen } from "../core/listen";

const suppressMs = 1_500;
const longPressMs = 500;
const moveTolerancePx = 10;

export interface MessageBubbleProps {
  children: ReactNode;
  hasFile: boolean;
  onOpenMenu: (x: number, y: number, hasFile: boolean) => void;
  className?: string;
}

function insideDialog(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("dialog, [role='dialog']") !== null;
}

/** Wraps a message; right-click or a 500 ms long press opens its menu. */
export function MessageBubble({ children, hasFile, onOpenMenu, className }: MessageBubbleProps) {
  const ref = useRef<HTMLDivElement>(null);
  const open = useRef(onOpenMenu);
  open.current = onOpenMenu;
  const file = useRef(hasFile);
  file.current = hasFile;

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let point: { x: number; y: number } | null = null;
    let fired = false;
    let menuSuppressedUntil = 0;
    let clickSuppressedUntil = 0;
    const cancel = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    const onTouchStart = (e: TouchEvent) => {
      if (insideDialog(e.target)) return;
      cancel();
      fired = false;
      menuSuppressedUntil = Date.now() + suppressMs;
      if (e.touches.length !== 1) {
        point = null;
        return;
      }
      const t = e.touches[0];
      point = { x: t.clientX, y: t.clientY };
      timer = setTimeout(() => {
        timer = null;
        fired = true;
        clickSuppressedUntil = Date.now() + suppressMs;
        if (point) open.current(point.x, point.y, file.current);
      }, longPressMs);
    };
    const onTouchMove = (e: TouchEvent) => {
      if (!point) return;
      const t = e.touches[0];
      if (e.touches.length > 1 || Math.hypot(t.clientX - point.x, t.clientY - point.y) > moveTolerancePx) cancel();
    };
    const onTouchEnd = () => {
      cancel();
      point = null;
      menuSuppressedUntil = Date.now() + suppressMs;
      if (fired) clickSuppressedUntil = Date.now() + suppressMs;
    };
    const onTouchCancel = () => {
      cancel();
      point = null;
    };
    const onClick = (e: MouseEvent) => {
      if (Date.now() < clickSuppressedUntil) {
        e.preventDefault();
        e.stopPropagation();
        clickSuppressedUntil = 0;
      }
    };
    const onContextMenu = (e: MouseEvent) => {
      if (insideDialog(e.target)) return;
      e.preventDefault();
      if (point || Date.now() < menuSuppressedUntil) return;
      open.current(e.clientX, e.clientY, file.current);
    };
    const unlisten = [
      listen(el, "touchstart", onTouchStart, { passive: true }),
      listen(el, "touchmove", onTouchMove, { passive: true }),
      listen(el, "touchend", onTouchEnd, { capture: true }),
      listen(el, "touchcancel", onTouchCancel),
      listen(el, "click", onClick, { capture: true }),
      listen(el, "contextmenu", onContextMenu),
      listen(window, "scroll", cancel, { capture: true }),
      listen(window, "blur", cancel),
    ];
    return () => {
      cancel();
      for (const off of unlisten) off();
    };
  }, []);

  return (
    <div ref={ref} className={className ? `message-bubble ${className}` : "message-bubble"}>
      {children}
    </div>
  );
}
