import { StrictMode, type ComponentType } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import { builtDialogs } from "./chatDialogs";
import { NotificationWindowRoot } from "../chrome/NotificationView";
import { ChatShell } from "../conversations/ChatShell";
import type { SignedInViewProps } from "../core/session";
import { OverlayScrollbars, scrollbarSelectors } from "../core/scrollbars";
import { FaultBoundary, ViewFault } from "../core/ui";

const NOTIFICATIONS_QUERY_KEY = "velmio-notifications";

export function isNotificationWindow(search: string = window.location.search): boolean {
  return new URLSearchParams(search).has(NOTIFICATIONS_QUERY_KEY);
}

export interface MountOptions {
  /** The notification window's view. */
  NotificationRoot?: ComponentType;
  /** The signed-in view of the main window. */
  SignedInView?: ComponentType<SignedInViewProps>;
}

/** The main window's signed-in view: the chat screen with this program's dialogs. */
function ChatScreen(props: SignedInViewProps) {
  return <ChatShell {...props} dialogs={builtDialogs} />;
}

export function mountApp(platform: "desktop", root: HTMLElement, options: MountOptions = {}): void {
  const reactRoot = createRoot(root);
  if (isNotificationWindow()) {
    const NotificationRoot = options.NotificationRoot ?? NotificationWindowRoot;
    reactRoot.render(
      <FaultBoundary fallback={(retry) => <ViewFault text="通知显示失败" onRetry={retry} />}>
        <NotificationRoot />
      </FaultBoundary>,
    );
    return;
  }
  reactRoot.render(
    <StrictMode>
      <OverlayScrollbars selector={scrollbarSelectors} />
      <AppRoot platform={platform} SignedInView={options.SignedInView ?? ChatScreen} />
    </StrictMode>,
  );
}
