// Menu items of file messages (through the attachment view's handle) and of upload rows.
import { Copy, Eye, FolderOpen, Pause, Play, RotateCcw, Save, X } from "lucide-react";
import type { FileDescriptor } from "../core/records";
import type { MessageAction } from "../core/ui";
import type { AttachmentHandle } from "./FileAttachment";
import { isMediaType } from "./mime";
import { copyFile } from "./shellFiles";
import type { TransferRecord } from "./transfers";

/** The own items of a file message; none while its view has not registered a handle. */
export function fileMessageItems(
  file: FileDescriptor,
  handle: AttachmentHandle | undefined,
  copy: (file: FileDescriptor, blob: () => Promise<Blob>) => unknown = copyFile,
): MessageAction[] {
  if (!handle) return [];
  const state = handle.getState();
  if (state.loading) return [{ label: "取消下载", icon: X, run: () => handle.cancel() }];
  const items: MessageAction[] = [
    { label: isMediaType(file.mime) ? "查看" : "打开", icon: Eye, run: () => handle.open() },
    { label: "复制", icon: Copy, run: () => copy(file, () => handle.readBlob()) },
    { label: "另存为", icon: Save, run: () => handle.save() },
  ];
  if (state.local) items.push({ label: "打开文件所在目录", icon: FolderOpen, run: () => handle.reveal() });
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
    items.push({
      label: record.status === "上传中" ? "取消上传" : "取消发送",
      icon: X,
      danger: true,
      run: record.cancel,
    });
  }
  return items;
}
