import {
  useCallback,
  useEffect,
  useRef,
  useState,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
} from "react";
import { Keyboard, Mic, Send, Square, X } from "lucide-react";
import { useBusyToken } from "../core/busy";
import { Button, IconButton } from "../core/ui";
import { claimPlayback, stopPlayback, voiceSeconds } from "./voicePlayback";
import { micErrorText, VoiceRecorder, type VoiceRecorderEvents, type VoiceRecording } from "./voiceRecorder";
import "./voice.css";

const MAX_RECORDING_MS = 60_000;
const COUNTDOWN_FROM_MS = 50_000;
const CANCEL_SLIDE_PX = 70;
const TICK_MS = 100;

export type HoldToTalkPhase = "idle" | "permission" | "recording" | "encoding" | "preview";

/** What HoldToTalk needs of a recorder (the real one, or a stand-in in tests). */
export interface Recorder {
  start(): Promise<boolean>;
  stop(): Promise<VoiceRecording>;
  cancel(): void;
}

export interface HoldToTalkProps {
  disabled?: boolean;
  onSend: (result: VoiceRecording) => unknown;
  onModeChange?: (voice: boolean) => void;
  onBusyChange?: (busy: boolean) => void;
  leadingActions?: ReactNode;
  children?: ReactNode;
  createRecorder?: (events: VoiceRecorderEvents) => Recorder;
}

const coarsePointer = () => typeof window.matchMedia === "function" && window.matchMedia("(pointer: coarse)").matches;

export function HoldToTalk(props: HoldToTalkProps) {
  const { disabled = false, leadingActions, children } = props;
  const [phase, setPhaseState] = useState<HoldToTalkPhase>("idle");
  const [voiceMode, setVoiceMode] = useState(false);
  const [notice, setNotice] = useState("");
  const [clock, setClock] = useState(0);
  const [level, setLevel] = useState(0);
  const [cancelZone, setCancelZoneState] = useState(false);
  const [mode, setMode] = useState<"hold" | "click">("click");
  const [previewUrl, setPreviewUrl] = useState("");
  const acquireBusy = useBusyToken();

  const latest = useRef(props);
  latest.current = props;
  const phaseRef = useRef<HoldToTalkPhase>("idle");
  const modeRef = useRef<"hold" | "click">("click");
  const zoneRef = useRef(false);
  const generation = useRef(0);
  const recorder = useRef<Recorder | null>(null);
  const releaseBusy = useRef<(() => void) | null>(null);
  const pointer = useRef<{ id: number; y: number } | null>(null);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const preview = useRef<VoiceRecording | null>(null);
  const previewAudio = useRef<HTMLAudioElement | null>(null);
  const previewRelease = useRef<(() => void) | null>(null);

  const setPhase = (next: HoldToTalkPhase) => {
    phaseRef.current = next;
    setPhaseState(next);
  };
  const setZone = (inZone: boolean) => {
    zoneRef.current = inZone;
    setCancelZoneState(inZone);
  };
  const stopClock = () => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  };
  const teardown = () => {
    recorder.current?.cancel();
    recorder.current = null;
    releaseBusy.current?.();
    releaseBusy.current = null;
  };

  const reset = useCallback((message = "") => {
    generation.current += 1;
    stopClock();
    teardown();
    pointer.current = null;
    previewAudio.current?.pause();
    previewRelease.current?.();
    previewRelease.current = null;
    preview.current = null;
    setPreviewUrl((url) => {
      if (url) URL.revokeObjectURL(url);
      return "";
    });
    setZone(false);
    setPhase("idle");
    setNotice(message);
  }, []);

  const finish = useCallback(
    async (sendNow: boolean) => {
      if (phaseRef.current !== "recording") return;
      pointer.current = null;
      stopClock();
      setPhase("encoding");
      const mine = generation.current;
      const current = recorder.current;
      try {
        const result = await current!.stop();
        if (generation.current !== mine) return;
        teardown();
        if (sendNow) {
          await latest.current.onSend(result);
          if (generation.current === mine) reset();
        } else {
          preview.current = result;
          setPreviewUrl(URL.createObjectURL(result.file));
          setPhase("preview");
        }
      } catch (error) {
        if (generation.current === mine) reset(micErrorText(error));
      }
    },
    [reset],
  );

  const start = useCallback(
    async (how: "hold" | "click") => {
      if (latest.current.disabled || phaseRef.current !== "idle") return;
      generation.current += 1;
      const mine = generation.current;
      stopPlayback();
      modeRef.current = how;
      setMode(how);
      setNotice("");
      setClock(0);
      setLevel(0);
      setPhase("permission");
      releaseBusy.current = acquireBusy();
      const events: VoiceRecorderEvents = {
        level: (value) => {
          if (generation.current === mine) setLevel(value);
        },
        limit: () => {
          if (generation.current !== mine) return;
          if (zoneRef.current) reset();
          else void finish(modeRef.current === "hold");
        },
        interrupted: () => {
          if (generation.current === mine) reset("录音被中断，请重新录制");
        },
      };
      const made = (latest.current.createRecorder ?? ((e: VoiceRecorderEvents) => new VoiceRecorder(e)))(events);
      recorder.current = made;
      try {
        const started = await made.start();
        if (!started || generation.current !== mine) return;
        setPhase("recording");
        const began = Date.now();
        timer.current = setInterval(() => {
          const elapsed = Math.min(MAX_RECORDING_MS, Date.now() - began);
          setClock(elapsed);
          if (elapsed >= MAX_RECORDING_MS) {
            if (zoneRef.current) reset();
            else void finish(modeRef.current === "hold");
          }
        }, TICK_MS);
      } catch (error) {
        if (generation.current === mine) reset(micErrorText(error));
      }
    },
    [acquireBusy, finish, reset],
  );

  const sendPreview = async () => {
    const result = preview.current;
    if (!result || phaseRef.current !== "preview") return;
    previewAudio.current?.pause();
    setPhase("encoding");
    const mine = generation.current;
    try {
      await latest.current.onSend(result);
      if (generation.current === mine) reset();
    } catch (error) {
      if (generation.current !== mine) return;
      setPhase("preview");
      setNotice(micErrorText(error));
    }
  };

  // Page events that end a recording.
  useEffect(() => {
    const onVisibility = () => {
      if (document.visibilityState === "hidden" && phaseRef.current !== "idle") reset("录音已取消，请保持页面在前台");
    };
    const onLeave = () => reset();
    const onBlur = () => {
      if (phaseRef.current === "recording") reset("录音已中断，请重新录制");
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && phaseRef.current !== "idle") reset();
    };
    const onPointer = (event: PointerEvent) => {
      const held = pointer.current;
      if (held && event.pointerId !== held.id) reset("多指操作已取消录音");
    };
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("pagehide", onLeave);
    window.addEventListener("blur", onBlur);
    window.addEventListener("keydown", onKey);
    window.addEventListener("pointerdown", onPointer, true);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("pagehide", onLeave);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("pointerdown", onPointer, true);
    };
  }, [reset]);

  useEffect(() => {
    if (disabled) reset();
  }, [disabled, reset]);

  useEffect(() => {
    latest.current.onBusyChange?.(phase !== "idle");
  }, [phase]);

  useEffect(
    () => () => {
      reset();
      latest.current.onModeChange?.(false);
      latest.current.onBusyChange?.(false);
    },
    [reset],
  );

  const toggleMode = () => {
    reset();
    const next = !voiceMode;
    setVoiceMode(next);
    latest.current.onModeChange?.(next);
    if (next && !coarsePointer()) void start("click");
  };

  const onPointerDown = (event: ReactPointerEvent<HTMLButtonElement>) => {
    if (!event.isPrimary || event.pointerType === "mouse" || phaseRef.current !== "idle" || disabled) return;
    try {
      event.currentTarget.setPointerCapture(event.pointerId);
    } catch {
      // The pointer is gone already.
    }
    pointer.current = { id: event.pointerId, y: event.clientY };
    void start("hold");
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLButtonElement>) => {
    const held = pointer.current;
    if (!held || event.pointerId !== held.id) return;
    setZone(held.y - event.clientY > CANCEL_SLIDE_PX);
  };
  const onPointerUp = (event: ReactPointerEvent<HTMLButtonElement>) => {
    const held = pointer.current;
    if (!held || event.pointerId !== held.id) return;
    pointer.current = null;
    if (zoneRef.current) reset();
    else if (phaseRef.current === "permission") reset("权限已处理后，请再次按住说话");
    else void finish(true);
  };
  const onPointerLost = (event: ReactPointerEvent<HTMLButtonElement>) => {
    const held = pointer.current;
    if (held && event.pointerId === held.id) reset();
  };

  const coarse = coarsePointer();
  const recording = phase === "recording";
  const holdLabel = coarse
    ? recording && cancelZone
      ? "松开取消"
      : recording
        ? "松开发送"
        : phase === "permission"
          ? "正在申请权限…"
          : "按住说话"
    : "开始录音";
  const hideRecordButton =
    (mode === "click" && (phase === "permission" || recording)) || phase === "encoding" || phase === "preview";
  const modeLabel = voiceMode ? "切换键盘输入" : "发送语音";
  const seconds = voiceSeconds(clock);

  return (
    <div className="voice-composer">
      {notice ? (
        <p className="voice-error" role="alert">
          {notice}
        </p>
      ) : null}
      <div className={voiceMode ? "voice-row voice-row-voice" : "voice-row"}>
        {leadingActions}
        <IconButton
          shape="circle"
          className="icon-button voice-mode-button"
          aria-label={modeLabel}
          title={modeLabel}
          disabled={disabled}
          onClick={toggleMode}
        >
          {voiceMode ? <Keyboard size={18} /> : <Mic size={18} />}
        </IconButton>
        {voiceMode ? (
          <div className={phase !== "idle" ? "voice-controls voice-controls-session" : "voice-controls"}>
            {hideRecordButton ? null : (
              <Button
                variant="secondary"
                className="voice-hold"
                disabled={disabled}
                onPointerDown={onPointerDown}
                onPointerMove={onPointerMove}
                onPointerUp={onPointerUp}
                onPointerCancel={onPointerLost}
                onLostPointerCapture={onPointerLost}
                onContextMenu={(e) => e.preventDefault()}
                onClick={(e) => {
                  if (e.detail === 0 || !coarsePointer()) void start("click");
                }}
              >
                {holdLabel}
              </Button>
            )}
            {phase !== "idle" ? (
              <div className={cancelZone ? "voice-session voice-cancel-hint" : "voice-session"}>
                <span className="voice-status" role="status" aria-live="polite">
                  {phase === "permission" ? "请允许使用麦克风" : null}
                  {phase === "encoding" ? "正在压缩语音…" : null}
                  {phase === "preview" ? "试听后发送" : null}
                  {recording ? (
                    <>
                      <Mic size={16} aria-hidden="true" />
                      <meter className="voice-level" min={0} max={1} value={level} aria-label="录音音量" />
                      <span className="voice-clock">
                        {seconds}秒{clock >= COUNTDOWN_FROM_MS ? `，还剩${60 - seconds}秒` : ""}
                      </span>
                      {mode === "hold" ? (
                        <span className="voice-hint">{cancelZone ? "松开取消" : "松开发送，上滑取消"}</span>
                      ) : null}
                    </>
                  ) : null}
                </span>
                {recording && mode === "click" ? (
                  <Button variant="secondary" size="small" onClick={() => void finish(false)}>
                    <Square size={14} aria-hidden="true" /> 停止
                  </Button>
                ) : null}
                {phase === "preview" && previewUrl ? (
                  <>
                    <audio
                      ref={previewAudio}
                      className="voice-preview"
                      src={previewUrl}
                      controls
                      aria-label="试听语音"
                      onPlay={() => {
                        previewRelease.current = claimPlayback(() => previewAudio.current?.pause());
                      }}
                      onPause={() => {
                        previewRelease.current?.();
                        previewRelease.current = null;
                      }}
                      onEnded={() => {
                        previewRelease.current?.();
                        previewRelease.current = null;
                      }}
                    />
                    <Button size="small" disabled={disabled} onClick={() => void sendPreview()}>
                      <Send size={14} aria-hidden="true" /> 发送
                    </Button>
                  </>
                ) : null}
                <IconButton aria-label="取消录音" title="取消录音" onClick={() => reset()}>
                  <X size={16} />
                </IconButton>
              </div>
            ) : null}
          </div>
        ) : null}
        <div className="voice-input">{children}</div>
      </div>
    </div>
  );
}
