// The page's thin bridges to the shell's clipboard, its attachment handles and its store of
// downloaded files. A rejection is the shell's one error text; callers wrap it as an error.
import { invoke, invokeBytes, listen } from "../core/ipc/client";
import type { ClipboardFile } from "../core/ipc/records";
import { mimeFromName } from "./mime";

/** A file the shell took from the system clipboard, read back in byte ranges through its handle. */
export interface AttachmentSource {
  readonly name: string;
  readonly size: number;
  readonly lastModified: number;
  readonly type: string;
  readonly error?: string;
  readonly handle: string;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
  release(): Promise<void>;
}

/** Anything a draft or an upload reads from: a page `File`/`Blob` or a clipboard file. */
export type FileSource = (Blob & { readonly name?: string }) | AttachmentSource;

function attachmentSource(entry: ClipboardFile): AttachmentSource {
  const source: AttachmentSource = {
    name: entry.name,
    size: entry.size,
    lastModified: entry.modified,
    type: mimeFromName(entry.name),
    handle: entry.handle,
    slice: (start, end) => ({
      arrayBuffer: async () => await invoke("read_attachment_range", { handle: entry.handle, start, end }),
    }),
    release: async () => {
      await invoke("release_attachment", { handle: entry.handle }).catch(() => undefined);
    },
  };
  return entry.error ? { ...source, error: entry.error } : source;
}

function isAttachmentSource(value: unknown): value is AttachmentSource {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as AttachmentSource).release === "function" &&
    "handle" in value
  );
}

/** Hands a source back to the shell when it holds a handle; page files need nothing. */
export function releaseSource(source: unknown): void {
  if (isAttachmentSource(source)) void source.release();
}

export async function readClipboardFiles(): Promise<AttachmentSource[]> {
  const entries = await invoke("clipboard_files");
  return entries.map(attachmentSource);
}

/** Files dragged onto the window from another program, dropped at (x, y) in page pixels. */
interface FileDrop {
  x: number;
  y: number;
  files: AttachmentSource[];
}

export interface FileDragHandlers {
  over(x: number, y: number): void;
  leave(): void;
  drop(drop: FileDrop): void;
}

/** The shell's drags of outside files: the window takes them itself and tells the page through events. */
export interface FileDropBridge {
  /** Starts listening; returns the function that stops. */
  watch(handlers: FileDragHandlers): () => void;
}

export const shellFileDrops: FileDropBridge = {
  watch(handlers) {
    // Without a shell (or a window that may not listen) there are no drags to watch.
    const watching = (stop: Promise<() => Promise<void>>) => stop.catch(() => null);
    const stops = [
      watching(listen("file-drag-over", (p) => handlers.over(Number(p?.x), Number(p?.y)))),
      watching(listen("file-drag-leave", () => handlers.leave())),
      watching(
        listen("files-dropped", (p) =>
          handlers.drop({ x: Number(p?.x), y: Number(p?.y), files: (p?.files ?? []).map(attachmentSource) }),
        ),
      ),
    ];
    return () => {
      for (const stop of stops) void stop.then((unlisten) => unlisten?.()).catch(() => undefined);
    };
  },
};

export function copyTextToClipboard(text: string): Promise<null> {
  return invoke("copy_text_to_clipboard", { text });
}

export async function readClipboardText(): Promise<string> {
  return String((await invoke("clipboard_text")) ?? "");
}

export async function cachedFileExists(userId: string, fileId: string): Promise<boolean> {
  return Boolean(await invoke("cached_file_exists", { userId, fileId }));
}

export async function readDownloadedFile(
  userId: string,
  fileId: string,
  start: number,
  end: number,
): Promise<ArrayBuffer> {
  return invoke("read_downloaded_file", { userId, fileId, start, end });
}

export interface StoredFileName {
  id: string;
  filename: string;
}

/**
 * The engine hangs the page when a Blob is the body of a request to the shell's scheme; its bytes
 * go as an array instead.
 */
async function bodyOf(blob: Blob): Promise<Uint8Array<ArrayBuffer>> {
  return new Uint8Array(await blob.arrayBuffer());
}

export async function storeDownloadedFile(userId: string, file: StoredFileName, blob: Blob): Promise<void> {
  await invokeBytes("store_downloaded_file", await bodyOf(blob), {
    "x-velmio-user": userId,
    "x-velmio-file": file.id,
    "x-velmio-filename": encodeURIComponent(file.filename),
  });
}

/** A file too large for page memory goes to the store piece by piece. */
export interface StoredPartBridge {
  /** Bytes of the unfinished part already written, 0 when none. */
  partSize(userId: string, fileId: string): Promise<number>;
  /** Writes `bytes` at `offset` (0 starts a new part); resolves to the part's size. */
  appendPart(userId: string, fileId: string, offset: number, bytes: Uint8Array<ArrayBuffer>): Promise<number>;
  /** Moves the part, which must hold exactly `size` bytes, into place as the file's copy. */
  finishPart(userId: string, file: StoredFileName, size: number): Promise<void>;
  discardPart(userId: string, fileId: string): Promise<void>;
}

export const storedParts: StoredPartBridge = {
  partSize: async (userId, fileId) => Number(await invoke("downloaded_part_size", { userId, fileId })),
  appendPart: async (userId, fileId, offset, bytes) =>
    Number(
      await invokeBytes("append_downloaded_part", bytes, {
        "x-velmio-user": userId,
        "x-velmio-file": fileId,
        "x-velmio-offset": String(offset),
      }),
    ),
  finishPart: async (userId, file, size) => {
    await invoke("finish_downloaded_part", { userId, fileId: file.id, filename: file.filename, size });
  },
  discardPart: async (userId, fileId) => {
    await invoke("discard_downloaded_part", { userId, fileId });
  },
};

export type DownloadedFileAction = "open" | "save" | "reveal";

export function downloadedFileAction(action: DownloadedFileAction, userId: string, fileId: string): Promise<unknown> {
  return invoke(`${action}_downloaded_file`, { userId, fileId });
}

export async function copyFile(file: StoredFileName, blob: () => Promise<Blob>): Promise<void> {
  const bytes = await bodyOf(await blob());
  await invokeBytes("copy_file_to_clipboard", bytes, { "x-velmio-filename": encodeURIComponent(file.filename) });
}
