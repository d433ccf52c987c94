// What holds the automatic lock back: foreground work the user started, and text being typed.

/** The parts of a LAN transfer the lock looks at. */
export interface LanTransferState {
  status: string;
  outgoing: boolean;
}

/** The parts of a file transfer the lock looks at. */
export interface TransferActivity {
  status: string;
  background?: boolean;
}

/** Where the lock reads the page's file transfers from, and learns that they changed. */
export interface TransferSource {
  current(): readonly TransferActivity[];
  subscribe(listener: () => void): () => void;
}

const runningTransfer = new Set(["上传中", "下载中", "等待发送", "已暂停", "连接中", "传输中"]);

export function hasForegroundWork(
  busy: boolean,
  transfers: readonly TransferActivity[],
  lan: readonly LanTransferState[],
): boolean {
  if (busy) return true;
  if (transfers.some((t) => !t.background && runningTransfer.has(t.status))) return true;
  return lan.some((t) => t.status === "连接中" || t.status === "传输中" || (t.outgoing && t.status === "等待接收"));
}

const textTypes = new Set(["text", "search", "password", "email", "url", "tel", "number"]);

/** The element an edit event belongs to: the nearest input, textarea or content-editable element. */
export function editableOf(target: EventTarget | null): Element | null {
  if (!(target instanceof Element)) return null;
  return target.closest('input, textarea, [contenteditable="true"]');
}

/** Whether `el` holds text the user is still writing (or is composing in). */
export function holdsPendingText(el: Element | null, composing: boolean): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement) {
    if (el.disabled || el.readOnly) return false;
    if (el instanceof HTMLInputElement && !textTypes.has(el.type)) return false;
    return composing || el.value !== "";
  }
  if (el instanceof HTMLElement && (el.isContentEditable || el.getAttribute("contenteditable") === "true"))
    return composing || (el.textContent ?? "") !== "";
  return false;
}
