// Menu items of file messages (through the attachment view's handle) and of upload rows.
import { Copy, Eye, FolderOpen, Pause, Play, RotateCcw, Save, X } from "lucide-react";
import type { FileDescriptor } from "../core/records";
import type { MessageAction } from "../core/ui";
import type { AttachmentHandle } from "./FileAttachment";
import { isMediaType } from "./mime";
import { copyFile } from "./shellFiles";
import type { TransferRecord } from "./transfers";

/**
 * The own items of a file message; none while its view has not registered a handle. `handle` looks
 * the view's handle up: copying asks for it again when chosen, as the view may have gone since the
 * menu was drawn.
 */
export function fileMessageItems(
  file: FileDescriptor,
  handle: () => AttachmentHandle | undefined,
  copy: (file: FileDescriptor, blob: () => Promise<Blob>) => unknown = copyFile,
): MessageAction[] {
  const shown = handle();
  if (!shown) return [];
  const state = shown.getState();
  if (state.loading) return [{ label: "取消下载", icon: X, run: () => shown.cancel() }];
  const copyNow = () => {
    const current = handle();
    if (!current) throw new Error("文件尚未准备好，请重试");
    return copy(file, () => current.readBlob());
  };
  const items: MessageAction[] = [
    { label: isMediaType(file.mime) ? "查看" : "打开", icon: Eye, run: () => shown.open() },
    { label: "复制", icon: Copy, run: copyNow },
    { label: "另存为", icon: Save, run: () => shown.save() },
  ];
  if (state.local) items.push({ label: "打开文件所在目录", icon: FolderOpen, run: () => shown.reveal() });
  return items;
}

const cancellable = new Set(["等待发送", "上传中", "已暂停", "失败"]);

/** The items of an upload row, from the record as it is now (none once it has left the registry). */
export function transferRowItems(record: TransferRecord | undefined): MessageAction[] {
  if (!record) return [];
  const items: MessageAction[] = [];
  if (record.status === "已暂停" && record.resume) items.push({ label: "继续上传", icon: Play, run: record.resume });
  if (record.status === "上传中" && record.pause) items.push({ label: "暂停上传", icon: Pause, run: record.pause });
  if (record.status === "失败" && record.retry) items.push({ label: "继续上传", icon: RotateCcw, run: record.retry });
  if (record.cancel && cancellable.has(record.status)) {
    items.push({ label: record.status === "上传中" ? "取消上传" : "取消发送", icon: X, run: record.cancel });
  }
  return items;
}
