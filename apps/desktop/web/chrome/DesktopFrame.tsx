import type { MouseEvent as ReactMouseEvent, ReactNode } from "react";
import { Minus, Square, X } from "lucide-react";
import { shellWindow } from "../core/shellWindow";

export interface DesktopFrameProps {
  platform: "desktop";
  children?: ReactNode;
}

// Window operations are not awaited; a refused or failed one leaves the page as it was.
function run(operation: () => Promise<unknown>): void {
  operation().catch(() => {});
}

function onTitlebarMouseDown(event: ReactMouseEvent<HTMLElement>): void {
  if (event.button !== 0) return;
  if ((event.target as Element).closest(".desktop-window-controls")) return;
  event.preventDefault();
  if (event.detail === 2) run(shellWindow.toggleMaximize);
  else if (event.detail === 1) run(shellWindow.startDragging);
}

const stopPress = (event: ReactMouseEvent) => event.stopPropagation();

/** One of the title bar's window controls; a press on it never starts a drag. */
function WindowButton(props: {
  label: string;
  operation: () => Promise<unknown>;
  className?: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={props.className}
      aria-label={props.label}
      title={props.label}
      onMouseDown={stopPress}
      onClick={() => run(props.operation)}
    >
      {props.children}
    </button>
  );
}

/** The frameless window's own frame: the title bar with brand and window controls, then the view. */
export function DesktopFrame({ platform, children }: DesktopFrameProps) {
  return (
    <div className="desktop-app-frame" data-platform={platform}>
      <header className="desktop-titlebar" onMouseDown={onTitlebarMouseDown}>
        <div className="desktop-titlebar-brand">
          <img src="/favicon.ico" alt="" width={18} height={18} draggable={false} />
          <span>言舟</span>
        </div>
        <div className="desktop-window-controls">
          <WindowButton label="最小化" operation={shellWindow.minimize}>
            <Minus size={15} />
          </WindowButton>
          <WindowButton label="最大化或还原" operation={shellWindow.toggleMaximize}>
            <Square size={13} />
          </WindowButton>
          <WindowButton label="关闭" operation={shellWindow.close} className="desktop-window-close">
            <X size={15} />
          </WindowButton>
        </div>
      </header>
      {children}
    </div>
  );
}
