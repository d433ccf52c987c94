// The rows of this conversation's outgoing transfers, below its messages.
import { File as FileIcon } from "lucide-react";
import type { ReactNode } from "react";
import { formatSize, middleEllipsis } from "../core/text";
import { TransferOverlay } from "./TransferOverlay";
import type { TransferRecord } from "./transfers";

export interface UploadRowsProps {
  conversationId: string;
  transfers: readonly TransferRecord[];
  avatar: ReactNode;
  /** Wraps a row's card in the message bubble with its context menu. */
  bubble: (record: TransferRecord, card: ReactNode) => ReactNode;
}

export function UploadRows({ conversationId, transfers, avatar, bubble }: UploadRowsProps) {
  const rows = transfers.filter(
    (t) => t.conversationId === conversationId && t.outgoing && t.status !== "已完成" && t.status !== "已取消",
  );
  return (
    <>
      {rows.map((t) => (
        <article key={t.id} className="mine direct-progress" tabIndex={-1} data-transfer-id={t.id}>
          {avatar}
          {bubble(
            t,
            <div className="file-message">
              <div className="file-transfer-card file-transfer-upload file-transfer-card-active">
                <span className="file-card-heading">
                  <FileIcon size={24} aria-hidden="true" />
                  <span className="file-card-copy">
                    <span className="selectable-text" title={t.filename}>
                      {middleEllipsis(t.filename)}
                    </span>
                    <small>{formatSize(t.size)}</small>
                  </span>
                </span>
                <TransferOverlay
                  progress={t.size > 0 ? t.transferred / t.size : 0}
                  paused={t.status === "已暂停"}
                  failed={t.status === "失败"}
                  onPause={t.pause}
                  onCancel={t.cancel}
                  onResume={t.status === "失败" ? t.retry : t.resume}
                />
              </div>
              {t.status === "失败" && t.error ? (
                <small className="file-error" role="alert">
                  {t.error}
                </small>
              ) : null}
            </div>,
          )}
        </article>
      ))}
    </>
  );
}
