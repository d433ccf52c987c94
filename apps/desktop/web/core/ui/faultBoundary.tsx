import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button, cx } from "./kit";
import { NoticeDialog } from "./modal";

export interface FaultBoundaryProps {
  children?: ReactNode;
  /** What stands in place of the part while it is down; `retry` draws the part again. */
  fallback: (retry: () => void) => ReactNode;
  /** A change of this value draws the part again (a new conversation, a new user). */
  resetKey?: unknown;
}

interface FaultState {
  failed: boolean;
  resetKey: unknown;
}

/**
 * Keeps a fault in drawing one part of the window inside that part: the part gives way to
 * its fallback and everything around it goes on working.
 */
export class FaultBoundary extends Component<FaultBoundaryProps, FaultState> {
  override state: FaultState = { failed: false, resetKey: this.props.resetKey };

  static getDerivedStateFromError(): Partial<FaultState> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: FaultBoundaryProps, state: FaultState): Partial<FaultState> | null {
    return Object.is(props.resetKey, state.resetKey) ? null : { failed: false, resetKey: props.resetKey };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("界面部分显示失败", error, info.componentStack);
  }

  private readonly retry = () => this.setState({ failed: false });

  override render(): ReactNode {
    return this.state.failed ? this.props.fallback(this.retry) : this.props.children;
  }
}

/** The stand-in of a whole view: its failure sentence and a button that draws it again. */
export function ViewFault({ text, onRetry, className }: { text: string; onRetry: () => void; className?: string }) {
  return (
    <div className={cx("ui-view-fault", className)} role="alert">
      <p>{text}</p>
      <Button variant="secondary" size="small" onClick={onRetry}>
        重试
      </Button>
    </div>
  );
}

/** A dialog whose content could not be drawn gives way to a notice that closes it. */
export function DialogFaultBoundary({ children, onClose }: { children?: ReactNode; onClose: () => void }) {
  return (
    <FaultBoundary fallback={() => <NoticeDialog message="窗口内容显示失败，请关闭后重试" onClose={onClose} />}>
      {children}
    </FaultBoundary>
  );
}
