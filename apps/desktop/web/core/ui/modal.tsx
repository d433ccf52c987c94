import {
  createContext,
  useContext,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type FormHTMLAttributes,
  type HTMLAttributes,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { CircleAlert, TriangleAlert, X } from "lucide-react";
import { Button, DialogBusyContext, IconButton, Notice, cx } from "./kit";

/** Nesting depth of dialogs: 0 outside any dialog. */
export const ModalDepthContext = createContext(0);

// Page-wide dialog state.
const modalStack: HTMLElement[] = [];
interface ShowRequest {
  dialog: HTMLElement;
  depth: number;
  show: () => void;
}
let pendingShows: ShowRequest[] = [];
let flushQueued = false;
let savedBodyOverflow = "";
const rememberedInert = new Map<Element, boolean>();

/** The dialogs currently shown, oldest first (read-only view for callers and tests). */
export function shownDialogs(): readonly HTMLElement[] {
  return modalStack;
}

function flushShows(): void {
  flushQueued = false;
  const batch = pendingShows.map((request, order) => ({ request, order }));
  pendingShows = [];
  batch.sort((a, b) => {
    if (a.request.depth !== b.request.depth) return a.request.depth - b.request.depth;
    if (a.request.dialog.contains(b.request.dialog)) return -1;
    if (b.request.dialog.contains(a.request.dialog)) return 1;
    return a.order - b.order;
  });
  for (const { request } of batch) request.show();
}

function requestShow(request: ShowRequest): void {
  pendingShows.push(request);
  if (!flushQueued) {
    flushQueued = true;
    queueMicrotask(flushShows);
  }
}

function syncFrameInert(frame: Element): void {
  const layers: Element[] = [];
  for (const dialog of modalStack) {
    const layer = dialog.closest(".desktop-modal-layer");
    if (layer && layer.parentElement === frame) layers.push(layer);
  }
  if (layers.length === 0) {
    for (const [child, wasInert] of rememberedInert) child.toggleAttribute("inert", wasInert);
    rememberedInert.clear();
    return;
  }
  const top = layers[layers.length - 1];
  for (const child of Array.from(frame.children)) {
    if (child.classList.contains("desktop-titlebar")) continue;
    if (!rememberedInert.has(child)) rememberedInert.set(child, child.hasAttribute("inert"));
    child.toggleAttribute("inert", child !== top);
  }
}

const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]";

/** The focusable controls of a dialog, in document order (those of nested dialogs excluded). */
function dialogFocusables(dialog: HTMLElement): HTMLElement[] {
  return Array.from(dialog.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) =>
      el.tabIndex >= 0 &&
      !(el as HTMLButtonElement).disabled &&
      el.closest(".ui-modal") === dialog &&
      el.getClientRects().length > 0,
  );
}

function coarsePointer(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(pointer: coarse)").matches;
}

function focusInitial(dialog: HTMLElement): void {
  const items = dialogFocusables(dialog);
  const marked = items.find((el) => el.hasAttribute("data-initial-focus") || el.hasAttribute("autofocus"));
  const isText = (el: HTMLElement) => el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
  const target =
    marked ??
    (coarsePointer() ? undefined : items.find(isText)) ??
    items.find((el) => !isText(el) && !(el instanceof HTMLSelectElement) && !el.isContentEditable) ??
    dialog;
  target.focus({ preventScroll: true });
}

function openElement(dialog: HTMLElement): void {
  const el = dialog as HTMLDialogElement;
  if (typeof el.show === "function") {
    if (!el.open) el.show();
  } else {
    dialog.setAttribute("open", "");
  }
}

function closeElement(dialog: HTMLElement): void {
  const el = dialog as HTMLDialogElement;
  if (typeof el.close === "function") el.close();
  else dialog.removeAttribute("open");
}

type ModalSize = "default" | "narrow" | "wide" | "lan" | "columns";

export interface ModalProps {
  open?: boolean;
  title: ReactNode;
  /** The title (and description) still name the dialog for assistive technology, but are not drawn. */
  titleHidden?: boolean;
  description?: ReactNode;
  icon?: ReactNode;
  headerActions?: ReactNode;
  children?: ReactNode;
  onClose?: () => void;
  busy?: boolean;
  size?: ModalSize;
  mobile?: "center" | "sheet" | "fullscreen";
  className?: string;
  role?: "dialog" | "alertdialog";
  showClose?: boolean;
  closeOnBackdrop?: boolean;
  tone?: "info" | "danger";
  scope?: "desktop-content";
}

export function Modal(props: ModalProps) {
  if (props.open === false) return null;
  return <OpenModal {...props} />;
}

function OpenModal({
  title,
  titleHidden = false,
  description,
  icon,
  headerActions,
  children,
  onClose,
  busy = false,
  size = "default",
  mobile = "center",
  className,
  role = "dialog",
  showClose = true,
  closeOnBackdrop = false,
  tone = "info",
}: ModalProps) {
  const depth = useContext(ModalDepthContext) + 1;
  const id = useId();
  const titleId = `${id}-title`;
  const descriptionId = `${id}-description`;
  const dialogRef = useRef<HTMLDialogElement>(null);
  const [frame, setFrame] = useState<Element | null>(null);
  const latest = useRef({ busy, onClose });
  latest.current = { busy, onClose };

  useLayoutEffect(() => {
    setFrame(document.querySelector(".desktop-app-frame"));
  }, []);

  // Show once the dialog element is in the frame; close on unmount or before a re-show.
  useEffect(() => {
    const dialog = dialogRef.current;
    if (!frame || !dialog) return undefined;
    let returnFocus: HTMLElement | null = null;
    const request: ShowRequest = {
      dialog,
      depth,
      show: () => {
        const active = document.activeElement;
        returnFocus = active instanceof HTMLElement && active !== document.body ? active : null;
        if (modalStack.length === 0) {
          savedBodyOverflow = document.body.style.overflow;
          document.body.style.overflow = "hidden";
        }
        modalStack.push(dialog);
        syncFrameInert(frame);
        openElement(dialog);
        focusInitial(dialog);
      },
    };
    requestShow(request);

    const isTop = () => modalStack[modalStack.length - 1] === dialog;
    const onKey = (event: KeyboardEvent) => {
      if (!isTop()) return;
      if (event.key === "Escape") {
        const active = document.activeElement;
        if (active instanceof Element && dialog.contains(active) && active.closest("[data-captures-escape]")) return;
        event.preventDefault();
        event.stopPropagation();
        if (!latest.current.busy) latest.current.onClose?.();
        return;
      }
      if (event.key === "Tab") {
        const items = dialogFocusables(dialog);
        const active = document.activeElement;
        if (items.length === 0) {
          event.preventDefault();
          dialog.focus({ preventScroll: true });
          return;
        }
        const first = items[0];
        const last = items[items.length - 1];
        if (event.shiftKey && (active === first || active === dialog || !dialog.contains(active))) {
          event.preventDefault();
          last.focus();
        } else if (!event.shiftKey && (active === last || !dialog.contains(active))) {
          event.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener("keydown", onKey, true);

    return () => {
      document.removeEventListener("keydown", onKey, true);
      pendingShows = pendingShows.filter((r) => r !== request);
      const index = modalStack.indexOf(dialog);
      if (index < 0) return;
      const wasTop = index === modalStack.length - 1;
      modalStack.splice(index, 1);
      closeElement(dialog);
      syncFrameInert(frame);
      if (modalStack.length === 0) document.body.style.overflow = savedBodyOverflow;
      const target = returnFocus;
      queueMicrotask(() => {
        if (wasTop && target && target.isConnected && !target.closest("[inert]")) target.focus({ preventScroll: true });
      });
    };
  }, [frame, depth]);

  if (!frame) return null;

  const layer = (
    <div
      className="desktop-modal-layer"
      style={{ zIndex: `calc(var(--z-modal, 40) + ${depth})` }}
      onClick={(event) => {
        const dialog = dialogRef.current;
        if (!closeOnBackdrop || busy || !dialog || modalStack[modalStack.length - 1] !== dialog) return;
        if (event.target === event.currentTarget || event.target === dialog) {
          event.stopPropagation();
          onClose?.();
        }
      }}
    >
      <dialog
        ref={dialogRef}
        className={cx("ui-modal", `ui-modal-${size}`, `ui-modal-${mobile}`, "ui-modal-desktop-content", className)}
        role={role}
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        aria-busy={busy ? true : undefined}
        tabIndex={-1}
        onKeyDown={(event) => event.stopPropagation()}
        onCancel={(event) => {
          event.preventDefault();
          if (modalStack[modalStack.length - 1] === dialogRef.current && !busy) onClose?.();
        }}
      >
        <DialogBusyContext.Provider value={busy}>
          <ModalDepthContext.Provider value={depth}>
            <header className="ui-modal-header">
              {icon ? (
                <span className={cx("ui-modal-icon", `ui-modal-icon-${tone}`)} aria-hidden="true">
                  {icon}
                </span>
              ) : null}
              <div className={cx("ui-modal-heading", titleHidden && "visually-hidden")}>
                <h2 id={titleId}>{title}</h2>
                {description ? <p id={descriptionId}>{description}</p> : null}
              </div>
              {headerActions}
              {showClose ? (
                <IconButton aria-label={`关闭${typeof title === "string" ? title : ""}`} onClick={() => onClose?.()}>
                  <X size={18} />
                </IconButton>
              ) : null}
            </header>
            {children}
          </ModalDepthContext.Provider>
        </DialogBusyContext.Provider>
      </dialog>
    </div>
  );
  return createPortal(layer, frame);
}

export function ModalBody({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div {...rest} className={cx("ui-modal-body", className)} />;
}

export function ModalForm({ className, ...rest }: FormHTMLAttributes<HTMLFormElement>) {
  return <form {...rest} className={cx("ui-modal-body", className)} />;
}

export interface ModalFooterProps extends HTMLAttributes<HTMLElement> {
  align?: "actions" | "note";
}

export function ModalFooter({ className, align = "actions", ...rest }: ModalFooterProps) {
  return <footer {...rest} className={cx("ui-modal-footer", `ui-modal-footer-${align}`, className)} />;
}

export interface ConfirmDialogProps {
  open?: boolean;
  title: ReactNode;
  description?: ReactNode;
  tone?: "info" | "danger";
  confirmText?: ReactNode;
  cancelText?: ReactNode;
  busy?: boolean;
  onConfirm: () => void;
  onCancel?: () => void;
  error?: ReactNode;
}

export function ConfirmDialog({
  open = true,
  title,
  description,
  tone = "info",
  confirmText = "知道了",
  cancelText,
  busy = false,
  onConfirm,
  onCancel,
  error,
}: ConfirmDialogProps) {
  const danger = tone === "danger";
  const requestClose = () => {
    if (onCancel) onCancel();
    else if (!danger) onConfirm();
  };
  return (
    <Modal
      open={open}
      title={title}
      description={description}
      tone={tone}
      busy={busy}
      className="ui-confirm"
      showClose={false}
      role={danger ? "alertdialog" : "dialog"}
      icon={danger ? <TriangleAlert size={20} /> : <CircleAlert size={20} />}
      onClose={requestClose}
    >
      {error ? (
        <ModalBody>
          <Notice tone="danger">{error}</Notice>
        </ModalBody>
      ) : null}
      <ModalFooter>
        {cancelText && onCancel ? (
          <Button variant="secondary" data-initial-focus="" onClick={onCancel}>
            {cancelText}
          </Button>
        ) : null}
        <Button variant={danger ? "danger" : "primary"} loading={busy} onClick={onConfirm}>
          {busy ? "处理中…" : confirmText}
        </Button>
      </ModalFooter>
    </Modal>
  );
}

export interface NoticeDialogProps {
  message: ReactNode;
  onClose: () => void;
}

/** A passing notice titled 提示, with the one button 知道了 that closes it. */
export function NoticeDialog({ message, onClose }: NoticeDialogProps) {
  return <ConfirmDialog title="提示" description={message} onConfirm={onClose} />;
}
