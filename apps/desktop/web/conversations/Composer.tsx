import { File as FileIcon, Pencil, SendHorizontal, X } from "lucide-react";
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ClipboardEvent,
  type DragEvent,
  type FormEvent,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { useBusyToken } from "../core/busy";
import type { MessageQuote } from "../core/records";
import { IconButton, NoticeDialog } from "../core/ui";
import { ComposerMoreMenu } from "../files/ComposerMoreMenu";
import { HoldToTalk } from "../files/HoldToTalk";
import type { VoiceRecording } from "../files/voiceRecorder";
import {
  readClipboardFiles,
  readClipboardText,
  releaseSource,
  shellFileDrops,
  type FileDropBridge,
} from "../files/shellFiles";
import { canSubmit } from "./composerState";
import { composerMaxLength, insertPastedText, shouldSendOnEnter } from "./mentions";
import { errorText } from "../core/errorText";
import { formatSize } from "../core/text";
import type { GroupMember } from "./useGroupMembers";
import { useMentionPicker } from "./useMentionPicker";

const composerMaxHeightPx = 202;

interface ComposerAttachment {
  id: string;
  source: { name?: string; size: number };
  url?: string;
}

interface ComposerDraft {
  text: string;
  attachments: ComposerAttachment[];
  checking: number;
  notice: string;
}

/** The per-conversation drafts the composer edits. */
export interface ComposerDrafts {
  current: ComposerDraft;
  get(conversationId: string): ComposerDraft;
  /** Adds files (shell clipboard entries or page files) to a draft; resolves when they are checked. */
  add(conversationId: string, files: unknown[]): Promise<void>;
  setText: (text: string) => void;
  /** Replaces the text of any conversation's draft (pastes finish in the conversation they began in). */
  setTextOf?(conversationId: string, text: string): void;
  notice(conversationId: string, text: string): void;
  remove(id: string): void;
}

/** The shell's clipboard, as the composer reads it. */
interface ClipboardBridge {
  readClipboardFiles(): Promise<unknown[]>;
  readClipboardText(): Promise<string>;
}

const shellClipboard: ClipboardBridge = { readClipboardFiles, readClipboardText };

export interface ComposerProps {
  selected: string;
  group?: boolean;
  members?: ReadonlyMap<string, GroupMember>;
  selfId?: string;
  drafts: ComposerDrafts;
  online: boolean;
  sending: boolean;
  locked: boolean;
  sendWithCtrlEnter: boolean;
  input: RefObject<HTMLTextAreaElement | null>;
  onSend: (event: FormEvent<HTMLFormElement>) => unknown;
  reEditing?: boolean;
  onCancelEdit?: () => void;
  quote?: MessageQuote | null;
  onCancelQuote?: () => void;
  voiceDisabled?: boolean;
  onSendVoice?: (recording: VoiceRecording) => unknown;
  onCall?: () => unknown;
  callLabel?: string;
  clipboard?: ClipboardBridge;
  fileDrops?: FileDropBridge;
  className?: string;
}

interface DraftBannerProps {
  kind: "reedit" | "quote";
  label?: string;
  icon?: ReactNode;
  title: ReactNode;
  detail: ReactNode;
  cancelLabel: string;
  cancelTitle?: string;
  disabled: boolean;
  onCancel?: (() => void) | undefined;
}

/** A line over the input that says what the draft is (an edit, a quote), with the button that drops that. */
function DraftBanner({
  kind,
  label,
  icon,
  title,
  detail,
  cancelLabel,
  cancelTitle,
  disabled,
  onCancel,
}: DraftBannerProps) {
  return (
    <div className={`composer-${kind}`} role="status" aria-label={label}>
      {icon}
      <span className={`composer-${kind}-copy`}>
        <strong>{title}</strong>
        <small>{detail}</small>
      </span>
      <IconButton aria-label={cancelLabel} title={cancelTitle ?? cancelLabel} disabled={disabled} onClick={onCancel}>
        <X size={17} />
      </IconButton>
    </div>
  );
}

export function Composer(props: ComposerProps) {
  const {
    selected,
    group = false,
    members,
    selfId = "",
    drafts,
    online,
    sending,
    locked,
    sendWithCtrlEnter,
    input,
    reEditing = false,
    quote,
  } = props;
  const clipboard = props.clipboard ?? shellClipboard;
  const draft = drafts.current;
  const [pastes, setPastes] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [voiceMode, setVoiceMode] = useState(false);
  const [voiceBusy, setVoiceBusy] = useState(false);
  const [screenshotNotice, setScreenshotNotice] = useState(false);
  const pasteCount = useRef(0);
  const acquireBusy = useBusyToken();
  const formRef = useRef<HTMLFormElement>(null);
  const latest = useRef(props);
  latest.current = props;
  const pasting = pastes > 0;

  const picker = useMentionPicker({
    selected,
    enabled: group && !locked,
    members,
    selfId,
    text: draft.text,
    setText: drafts.setText,
    input,
  });

  // Opening a conversation puts the keyboard in its composer.
  useEffect(() => {
    input.current?.focus({ preventScroll: true });
  }, [selected, input]);

  useLayoutEffect(() => {
    const el = input.current;
    if (!el) return;
    el.style.height = "auto";
    // The box sizes its border too: the scroll height alone would cut the last line by the borders.
    const h = el.scrollHeight + el.offsetHeight - el.clientHeight;
    el.style.height = `${Math.min(h, composerMaxHeightPx)}px`;
    el.style.overflowY = h > composerMaxHeightPx ? "auto" : "hidden";
  }, [draft.text, selected, input, voiceMode]);

  const paste = async (eventFiles: File[], eventText: string | null) => {
    if (latest.current.locked || !input.current) return;
    pasteCount.current += 1;
    setPastes(pasteCount.current);
    const release = acquireBusy();
    const el = input.current;
    const conversation = selected;
    const start = el.selectionStart ?? el.value.length;
    const end = el.selectionEnd ?? start;
    const d = latest.current.drafts;
    const putText = (text: string) => {
      const base = d.get(conversation).text;
      const result = insertPastedText(base, start, end, text);
      if (d.setTextOf) d.setTextOf(conversation, result.text);
      else if (latest.current.selected === conversation) d.setText(result.text);
      d.notice(conversation, "");
      requestAnimationFrame(() => {
        const area = input.current;
        if (area && area.dataset.conversation === conversation) area.setSelectionRange(result.caret, result.caret);
      });
    };
    try {
      let files: unknown[] = [];
      try {
        files = await clipboard.readClipboardFiles();
      } catch (error) {
        if (eventFiles.length > 0) await d.add(conversation, eventFiles);
        else if (eventText) putText(eventText);
        else d.notice(conversation, errorText(error, "无法读取剪贴板，请重试"));
        return;
      }
      if (files.length > 0) await d.add(conversation, files);
      else if (eventFiles.length > 0) await d.add(conversation, eventFiles);
      else {
        let text: string;
        if (eventText !== null) text = eventText;
        else {
          try {
            text = await clipboard.readClipboardText();
          } catch (error) {
            d.notice(conversation, errorText(error, "无法读取剪贴板，请重试"));
            return;
          }
        }
        if (text !== "") putText(text);
      }
    } finally {
      pasteCount.current -= 1;
      release();
      setPastes(pasteCount.current);
    }
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    e.preventDefault();
    const files = Array.from(e.clipboardData?.files ?? []);
    const text = e.clipboardData ? e.clipboardData.getData("text/plain") : null;
    void paste(files, text);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (picker.onKeyDown(e)) return;
    const native = e.nativeEvent;
    if (e.key === "Escape" && reEditing && !native.isComposing) {
      e.preventDefault();
      if (!locked) props.onCancelEdit?.();
      return;
    }
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === "v" || e.key === "V")) {
      e.preventDefault();
      void paste([], null);
      return;
    }
    if (
      shouldSendOnEnter(
        {
          key: e.key,
          isComposing: native.isComposing,
          keyCode: native.keyCode,
          shiftKey: e.shiftKey,
          altKey: e.altKey,
          ctrlKey: e.ctrlKey,
          metaKey: e.metaKey,
        },
        sendWithCtrlEnter,
      )
    ) {
      e.preventDefault();
      formRef.current?.requestSubmit();
    }
  };

  const onSubmit = (e: FormEvent<HTMLFormElement>) => {
    if (pasteCount.current > 0 || voiceBusy || voiceMode) {
      e.preventDefault();
      return;
    }
    void props.onSend(e);
  };

  const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");
  const onDragOver = (e: DragEvent<HTMLFormElement>) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    if (!locked) setDragging(true);
  };
  const onDragLeave = (e: DragEvent<HTMLFormElement>) => {
    if (!(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget))) setDragging(false);
  };
  const onDrop = (e: DragEvent<HTMLFormElement>) => {
    e.preventDefault();
    setDragging(false);
    if (locked) return;
    const files = Array.from(e.dataTransfer?.files ?? []);
    if (files.length > 0) void drafts.add(selected, files);
  };

  // Files dragged from other programs are taken by the window, which reports
  // the pointer and hands the dropped files over as shell sources.
  const fileDrops = props.fileDrops ?? shellFileDrops;
  useEffect(() => {
    const overComposer = (x: number, y: number) => {
      const hit = Number.isFinite(x) && Number.isFinite(y) ? document.elementFromPoint?.(x, y) : null;
      return Boolean(hit && formRef.current?.contains(hit));
    };
    return fileDrops.watch({
      over: (x, y) => setDragging(!latest.current.locked && overComposer(x, y)),
      leave: () => setDragging(false),
      drop: ({ x, y, files }) => {
        setDragging(false);
        const now = latest.current;
        if (now.locked || !overComposer(x, y)) {
          for (const file of files) releaseSource(file);
          return;
        }
        if (files.length > 0) void now.drafts.add(now.selected, files);
      },
    });
  }, [fileDrops]);

  const submitEnabled =
    !voiceBusy &&
    !voiceMode &&
    canSubmit({
      online,
      sending,
      pasting,
      checking: draft.checking,
      text: draft.text,
      attachments: draft.attachments.length,
    });
  const voiceOff =
    Boolean(props.voiceDisabled) || !online || locked || sending || reEditing || Boolean(quote?.recalled);

  return (
    <form
      ref={formRef}
      className={["composer", dragging ? "composer-dragging" : "", props.className ?? ""].filter(Boolean).join(" ")}
      onSubmit={onSubmit}
      onDragEnter={onDragOver}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
    >
      <div className="composer-editor" aria-label="消息输入区">
        <HoldToTalk
          key={selected}
          disabled={voiceOff}
          onSend={(recording) => props.onSendVoice?.(recording)}
          onModeChange={setVoiceMode}
          onBusyChange={setVoiceBusy}
          leadingActions={
            <ComposerMoreMenu
              disabled={locked || voiceBusy}
              onSelect={(files) => {
                void drafts.add(selected, files);
                input.current?.focus();
              }}
              onScreenshot={() => setScreenshotNotice(true)}
              onCall={() => props.onCall?.()}
              callLabel={props.callLabel ?? "语音通话"}
            />
          }
        >
          {reEditing ? (
            <DraftBanner
              kind="reedit"
              icon={<Pencil size={16} aria-hidden="true" />}
              title="重新编辑"
              detail="修改后将作为新消息发送"
              cancelLabel="取消编辑"
              cancelTitle="取消编辑（Esc）"
              disabled={locked}
              onCancel={props.onCancelEdit}
            />
          ) : null}
          {quote ? (
            <DraftBanner
              kind="quote"
              label="正在引用的消息"
              title={`引用 ${quote.senderName}`}
              detail={quote.recalled ? "原消息已撤回，请取消引用后发送" : quote.summary}
              cancelLabel="取消引用"
              disabled={locked}
              onCancel={props.onCancelQuote}
            />
          ) : null}
          {draft.attachments.length > 0 ? (
            <div className="composer-attachments" aria-label="待发送附件">
              {draft.attachments.map((a) => (
                <div key={a.id} className="composer-attachment" title={a.source.name ?? ""}>
                  {a.url ? <img src={a.url} alt={a.source.name ?? ""} /> : <FileIcon size={25} aria-hidden="true" />}
                  <span className="composer-attachment-copy">
                    <strong>{a.source.name ?? ""}</strong>
                    <small>{formatSize(a.source.size)}</small>
                  </span>
                  <IconButton
                    aria-label={`移除${a.source.name ?? ""}`}
                    disabled={locked}
                    onClick={() => drafts.remove(a.id)}
                  >
                    <X size={15} />
                  </IconButton>
                </div>
              ))}
            </div>
          ) : null}
          <textarea
            ref={input}
            className="ui-input ui-textarea ui-textarea-composer composer-input"
            rows={1}
            value={draft.text}
            readOnly={locked}
            placeholder="输入消息或粘贴文件"
            maxLength={composerMaxLength}
            data-conversation={selected}
            {...picker.aria}
            onChange={(e) => {
              drafts.setText(e.target.value);
              picker.sync();
            }}
            onSelect={picker.sync}
            onBlur={picker.onBlur}
            onCompositionStart={picker.onCompositionStart}
            onCompositionEnd={picker.onCompositionEnd}
            onKeyDown={onKeyDown}
            onPaste={onPaste}
            hidden={voiceMode}
          />
        </HoldToTalk>
        {draft.checking > 0 || pasting ? (
          <small className="composer-notice" role="status">
            正在检查附件…
          </small>
        ) : null}
        {draft.notice ? (
          <small className="composer-notice" role="status">
            {draft.notice}
          </small>
        ) : null}
      </div>
      <div className="composer-tools composer-send-tools">
        <IconButton
          type="submit"
          variant="primary"
          shape="circle"
          className="icon-button send-button"
          aria-label="发送消息"
          title={sendWithCtrlEnter ? "发送消息（Ctrl + Enter）" : "发送消息（Enter，Shift + Enter 换行）"}
          disabled={!submitEnabled}
        >
          <SendHorizontal size={18} fill="currentColor" />
        </IconButton>
      </div>
      {picker.popup}
      {screenshotNotice ? (
        <NoticeDialog message="截取屏幕功能尚未上线，敬请期待。" onClose={() => setScreenshotNotice(false)} />
      ) : null}
    </form>
  );
}
