// One file message in the message list: its card, the download overlay, inline image, the preview
// dialog, and the handle through which the message menu opens, saves, reveals and copies it.
import { Download, File as FileIcon, FolderOpen, Play } from "lucide-react";
import { useCallback, useEffect, useImperativeHandle, useRef, useState, type Ref } from "react";
import { useBusyToken } from "../core/busy";
import type { AuthSession, FileDescriptor } from "../core/records";
import { Button, Modal } from "../core/ui";
import { errorText } from "../core/errorText";
import { formatSize, middleEllipsis } from "../core/text";
import { downloadAttachment, downloadTexts, type DownloadDeps } from "./downloads";
import { VoicePlayer } from "./VoicePlayer";
import { isImageType, isMediaType, previewMaxBytes } from "./mime";
import { cachedFileExists, downloadedFileAction, storeDownloadedFile } from "./shellFiles";
import { TransferOverlay } from "./TransferOverlay";
import "./files.css";
import { downloadSessions, PauseController } from "./transfers";

export interface AttachmentState {
  loading: boolean;
  local: boolean;
  failed: boolean;
}

export interface AttachmentHandle {
  readBlob(): Promise<Blob>;
  open(): Promise<void>;
  save(): Promise<void>;
  reveal(): Promise<void>;
  cancel(): void;
  getState(): AttachmentState;
}

/** The shell commands the view uses; tests replace them. */
export interface AttachmentShell {
  cachedFileExists(userId: string, fileId: string): Promise<boolean>;
  storeDownloadedFile(userId: string, file: { id: string; filename: string }, blob: Blob): Promise<void>;
  action(action: "open" | "save" | "reveal", userId: string, fileId: string): Promise<unknown>;
}

const realShell: AttachmentShell = { cachedFileExists, storeDownloadedFile, action: downloadedFileAction };

export interface FileAttachmentProps {
  file: FileDescriptor;
  auth: AuthSession;
  ref?: Ref<AttachmentHandle>;
  onStateChange?: () => void;
  shell?: AttachmentShell;
  downloadDeps?: Partial<DownloadDeps>;
}

const asError = (error: unknown) => (error instanceof Error ? error : new Error(String(error)));

export function FileAttachment({
  file,
  auth,
  ref,
  onStateChange,
  shell = realShell,
  downloadDeps,
}: FileAttachmentProps) {
  const image = isImageType(file.mime);
  const media = isMediaType(file.mime);
  const userId = auth.user.id;
  const [error, setError] = useState("");
  const [previewUrl, setPreviewUrl] = useState("");
  const [progress, setProgress] = useState(0);
  const [paused, setPaused] = useState(false);
  const [failed, setFailed] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [acting, setActing] = useState(false);
  const [local, setLocal] = useState(false);
  const [previewOpen, setPreviewOpen] = useState(false);
  const [previewFailed, setPreviewFailed] = useState(false);
  const [openRefused, setOpenRefused] = useState(false);
  const acquire = useBusyToken();

  const pause = useRef(new PauseController());
  const blob = useRef<Blob | null>(null);
  // A file above the page's memory cap is never a blob here: the download leaves it in the store.
  const storedOnly = useRef(false);
  const inflight = useRef<Promise<void> | null>(null);
  const failure = useRef("");
  const controller = useRef<AbortController | null>(null);
  const cancelled = useRef(false);
  const actionRunning = useRef(false);
  const mounted = useRef(false);
  const urlRef = useRef("");
  const state = useRef<AttachmentState>({ loading: false, local: false, failed: false });
  state.current = { loading: downloading || acting, local, failed };
  const latest = useRef({ file, auth, shell, downloadDeps });
  latest.current = { file, auth, shell, downloadDeps };

  const onChange = useRef(onStateChange);
  onChange.current = onStateChange;
  useEffect(() => {
    onChange.current?.();
  }, [downloading, acting, local, failed]);

  const download = useCallback((): Promise<void> => {
    failure.current = "";
    setError("");
    setProgress(0);
    pause.current.resume();
    setPaused(false);
    cancelled.current = false;
    setFailed(false);
    setDownloading(true);
    const run = new AbortController();
    controller.current = run;
    const { file: f, auth: a, downloadDeps: deps } = latest.current;
    return downloadAttachment(
      {
        file: {
          id: f.id,
          conversationId: f.conversationId,
          filename: f.filename,
          size: f.size,
          mime: f.mime,
          chunkCount: f.chunkCount,
        },
        auth: a,
        pause: pause.current,
        signal: run.signal,
        cancelled: () => cancelled.current,
        userAction: actionRunning.current,
        onProgress: (fraction) => {
          if (mounted.current && controller.current === run) setProgress(fraction);
        },
      },
      deps,
    )
      .then((result) => {
        if (!mounted.current) return;
        blob.current = result.blob;
        storedOnly.current = !result.blob;
        if (result.fromLocal) setLocal(true);
      })
      .catch((raw: unknown) => {
        if (!mounted.current) return;
        const wasCancelled = cancelled.current;
        if (!wasCancelled) setFailed(true);
        failure.current = wasCancelled
          ? downloadTexts.cancelled
          : errorText(asError(raw), downloadTexts.fallback, true);
        setError(wasCancelled ? "" : failure.current);
      })
      .finally(() => {
        if (controller.current === run) controller.current = null;
        pause.current.resume();
        if (mounted.current) {
          setDownloading(false);
          setPaused(false);
        }
      });
  }, []);

  const load = useCallback(
    async (withPreview: boolean, wanted: () => boolean = () => true): Promise<void> => {
      if (!inflight.current) cancelled.current = false;
      if (!blob.current && !storedOnly.current) {
        if (!inflight.current) {
          inflight.current = download().finally(() => {
            inflight.current = null;
          });
        }
        await inflight.current;
      }
      if (blob.current && wanted() && mounted.current && !cancelled.current && withPreview && !urlRef.current) {
        urlRef.current = URL.createObjectURL(blob.current);
        setPreviewUrl(urlRef.current);
      }
    },
    [download],
  );

  /** The file's bytes, or null when the download left them in the shell's store only. */
  const readBytes = useCallback(async (): Promise<Blob | null> => {
    const release = acquire();
    try {
      await load(false);
      if ((!blob.current && !storedOnly.current) || cancelled.current || !mounted.current)
        throw new Error(failure.current || "文件准备失败，请重试");
      return blob.current;
    } finally {
      release();
    }
  }, [acquire, load]);

  const readBlob = useCallback(async (): Promise<Blob> => {
    const bytes = await readBytes();
    // Copying goes through page memory, which a file above the cap never enters.
    if (!bytes) throw new Error("文件过大，请使用另存为");
    return bytes;
  }, [readBytes]);

  const makeLocal = useCallback(async () => {
    const { file: f, shell: s } = latest.current;
    if (await s.cachedFileExists(userId, f.id)) {
      if (mounted.current) setLocal(true);
      return;
    }
    if (mounted.current) setLocal(false);
    storedOnly.current = false;
    const bytes = await readBytes();
    if (cancelled.current || !mounted.current) throw new Error(downloadTexts.cancelled);
    if (!bytes) {
      setLocal(true);
      return;
    }
    await s.storeDownloadedFile(userId, { id: f.id, filename: f.filename }, bytes);
    if (mounted.current) setLocal(true);
  }, [readBytes, userId]);

  const act = useCallback(
    async (run: () => Promise<void>): Promise<void> => {
      if (actionRunning.current) return;
      if (!inflight.current) cancelled.current = false;
      actionRunning.current = true;
      const release = acquire();
      setError("");
      setOpenRefused(false);
      setActing(true);
      try {
        await run();
      } catch (raw) {
        const text = errorText(asError(raw), "文件操作失败，请重试", true);
        if (cancelled.current) return;
        if (mounted.current) setError(text);
        throw new Error(text, { cause: raw });
      } finally {
        actionRunning.current = false;
        release();
        if (mounted.current) setActing(false);
      }
    },
    [acquire],
  );

  const shellAction = useCallback(
    (action: "open" | "save" | "reveal") => latest.current.shell.action(action, userId, latest.current.file.id),
    [userId],
  );

  const open = useCallback(
    () =>
      act(async () => {
        if (media) {
          await load(true);
          if (!blob.current || cancelled.current || !mounted.current)
            throw new Error(failure.current || "文件准备失败");
          await makeLocal();
          if (cancelled.current || !mounted.current) return;
          setPreviewFailed(false);
          setPreviewOpen(true);
          return;
        }
        await makeLocal();
        if (cancelled.current || !mounted.current) return;
        try {
          await shellAction("open");
        } catch (refused) {
          // A received file is never run: the shell refuses programs and scripts; saving stays possible.
          if (mounted.current) setOpenRefused(true);
          throw refused;
        }
      }),
    [act, load, makeLocal, media, shellAction],
  );

  const save = useCallback(
    () =>
      act(async () => {
        await makeLocal();
        if (cancelled.current || !mounted.current) return;
        await shellAction("save");
      }),
    [act, makeLocal, shellAction],
  );

  const reveal = useCallback(() => act(async () => void (await shellAction("reveal"))), [act, shellAction]);

  const cancel = useCallback(() => {
    cancelled.current = true;
    controller.current?.abort();
    pause.current.resume();
    setPaused(false);
    setError("");
  }, []);

  useImperativeHandle(ref, () => ({ readBlob, open, save, reveal, cancel, getState: () => state.current }), [
    readBlob,
    open,
    save,
    reveal,
    cancel,
  ]);

  useEffect(() => {
    mounted.current = true;
    let current = true;
    const stored = downloadSessions().find((s) => s?.id === file.id);
    if (stored) {
      setFailed(true);
      setProgress(stored.size > 0 ? stored.transferred / stored.size : 0);
    }
    latest.current.shell
      .cachedFileExists(userId, file.id)
      .then((exists) => {
        if (current && mounted.current) setLocal(exists);
      })
      .catch(() => undefined);
    // Pictures show without a click, up to the size a preview is made for; larger ones wait for one.
    if (isImageType(file.mime) && Number(file.size) <= previewMaxBytes) {
      queueMicrotask(() => {
        if (current) void load(true, () => current);
      });
    }
    const pauseGate = pause.current;
    return () => {
      current = false;
      mounted.current = false;
      if (urlRef.current) URL.revokeObjectURL(urlRef.current);
      urlRef.current = "";
      controller.current?.abort();
      pauseGate.resume();
    };
  }, [file.id, file.mime, file.size, userId, load]);

  if (file.voiceDurationMs > 0)
    return (
      <div className="file-message">
        <VoicePlayer id={file.id} durationMs={file.voiceDurationMs} readBlob={readBlob} />
      </div>
    );

  const busy = downloading || acting;
  const overlay = downloading || failed;
  return (
    <div className="file-message">
      <div className={["file-transfer-card", overlay ? "file-transfer-card-active" : ""].filter(Boolean).join(" ")}>
        <Button
          variant="ghost"
          className="file-card"
          disabled={busy}
          aria-label={`${media ? "查看" : "打开"}${file.filename}`}
          onClick={() => void open().catch(() => undefined)}
        >
          <span className="file-card-heading">
            {file.mime.startsWith("audio/") || file.mime.startsWith("video/") ? (
              <Play size={24} aria-hidden="true" />
            ) : (
              <FileIcon size={24} aria-hidden="true" />
            )}
            <span className="file-card-copy">
              <span className="selectable-text" title={file.filename}>
                {middleEllipsis(file.filename)}
              </span>
              <small>{formatSize(Number(file.size))}</small>
            </span>
          </span>
          {image && previewUrl ? (
            <img className="file-card-image" src={previewUrl} alt={file.filename} loading="lazy" />
          ) : null}
        </Button>
        {overlay ? (
          <TransferOverlay
            progress={progress}
            paused={paused}
            failed={failed && !downloading}
            onPause={
              downloading
                ? () => {
                    pause.current.pause();
                    setPaused(true);
                  }
                : undefined
            }
            onResume={
              failed && !downloading
                ? () => void open().catch(() => undefined)
                : () => {
                    pause.current.resume();
                    setPaused(false);
                  }
            }
            onCancel={downloading ? cancel : undefined}
          />
        ) : null}
      </div>
      {error ? (
        <small className="file-error" role="alert">
          {error}
        </small>
      ) : null}
      {openRefused && local ? (
        <span className="file-refused-actions">
          <Button variant="secondary" onClick={() => void save().catch(() => undefined)}>
            <Download size={14} aria-hidden="true" /> 另存为
          </Button>
          <Button variant="secondary" onClick={() => void reveal().catch(() => undefined)}>
            <FolderOpen size={14} aria-hidden="true" /> 打开文件所在目录
          </Button>
        </span>
      ) : null}
      {previewOpen && previewUrl ? (
        <Modal
          title={file.filename}
          size="wide"
          mobile="fullscreen"
          className="file-preview"
          closeOnBackdrop
          scope="desktop-content"
          onClose={() => setPreviewOpen(false)}
          headerActions={
            <Button
              variant="ghost"
              aria-busy={acting}
              disabled={acting}
              onClick={() => void save().catch(() => undefined)}
            >
              <Download size={16} aria-hidden="true" /> 另存为
            </Button>
          }
        >
          <div
            className="file-preview-body"
            onClick={(e) => {
              if (e.target === e.currentTarget) setPreviewOpen(false);
            }}
          >
            {previewFailed ? (
              <p role="alert">当前格式无法预览，可以另存后使用其他应用打开。</p>
            ) : image ? (
              <img src={previewUrl} alt={file.filename} onError={() => setPreviewFailed(true)} />
            ) : file.mime.startsWith("audio/") ? (
              <audio src={previewUrl} controls autoPlay onError={() => setPreviewFailed(true)} />
            ) : (
              <video src={previewUrl} controls autoPlay playsInline onError={() => setPreviewFailed(true)} />
            )}
          </div>
        </Modal>
      ) : null}
    </div>
  );
}
