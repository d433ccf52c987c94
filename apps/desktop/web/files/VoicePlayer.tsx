import { useCallback, useEffect, useImperativeHandle, useRef, useState, type Ref } from "react";
import { Pause, RotateCcw, Volume2 } from "lucide-react";
import { Button } from "../core/ui";
import { bubbleWidth, claimPlayback, voiceSeconds } from "./voicePlayback";
import "./voice.css";

interface VoicePlayerHandle {
  play: () => void;
  stop: () => void;
}

export interface VoicePlayerProps {
  id: string;
  durationMs: number;
  readBlob: () => Promise<Blob>;
  ref?: Ref<VoicePlayerHandle>;
}

type PlayerState = "idle" | "loading" | "playing" | "error";

export function VoicePlayer({ id, durationMs, readBlob, ref }: VoicePlayerProps) {
  const [state, setState] = useState<PlayerState>("idle");
  const [error, setError] = useState("");
  const generation = useRef(0);
  const audio = useRef<HTMLAudioElement | null>(null);
  const url = useRef("");
  const release = useRef<(() => void) | null>(null);
  const mounted = useRef(false);
  const stateRef = useRef<PlayerState>("idle");
  const latestRead = useRef(readBlob);
  latestRead.current = readBlob;

  const go = (next: PlayerState) => {
    stateRef.current = next;
    if (mounted.current) setState(next);
  };

  const stop = useCallback(() => {
    generation.current += 1;
    const a = audio.current;
    if (a) {
      a.pause();
      try {
        a.currentTime = 0;
      } catch {
        // No media loaded yet.
      }
    }
    release.current?.();
    release.current = null;
    go("idle");
  }, []);

  const play = useCallback(async () => {
    if (stateRef.current === "loading" || stateRef.current === "playing") {
      stop();
      return;
    }
    stop();
    const mine = generation.current;
    release.current = claimPlayback(stop);
    go("loading");
    setError("");
    try {
      if (!audio.current) {
        const a = new Audio();
        a.addEventListener("ended", () => stop());
        a.addEventListener("error", () => {
          if (a.dataset.generation !== String(generation.current)) return;
          release.current?.();
          release.current = null;
          go("error");
          if (mounted.current) setError("播放失败，请点击重试");
        });
        audio.current = a;
      }
      const a = audio.current;
      a.dataset.generation = String(mine);
      if (!url.current) {
        const blob = await latestRead.current();
        if (generation.current !== mine || !mounted.current) return;
        url.current = URL.createObjectURL(blob);
      }
      if (a.src !== url.current) a.src = url.current;
      await a.play();
      if (generation.current !== mine || !mounted.current) {
        a.pause();
        return;
      }
      go("playing");
    } catch (failure) {
      if (generation.current !== mine) return;
      release.current?.();
      release.current = null;
      go("error");
      if (mounted.current)
        setError(
          failure instanceof DOMException && failure.name === "NotAllowedError"
            ? "语音已准备好，请再次点击播放"
            : "语音加载或播放失败，请点击重试",
        );
    }
  }, [stop]);

  useImperativeHandle(ref, () => ({ play: () => void play(), stop }), [play, stop]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      stop();
      mounted.current = false;
      const a = audio.current;
      if (a) {
        a.removeAttribute("src");
        a.load();
      }
      if (url.current) URL.revokeObjectURL(url.current);
      url.current = "";
    };
  }, [id, stop]);

  const seconds = voiceSeconds(durationMs);
  const action = state === "playing" ? "停止" : state === "loading" ? "取消加载" : "播放";
  return (
    <div className="voice-message">
      <Button
        variant="ghost"
        className={`voice-bubble voice-${state}`}
        style={{ width: `${bubbleWidth(seconds)}px` }}
        aria-label={`${action}语音，${seconds}秒`}
        aria-pressed={state === "playing"}
        onClick={() => void play()}
      >
        <span className="voice-icon" aria-hidden="true">
          {state === "playing" ? (
            <Pause size={18} />
          ) : state === "error" ? (
            <RotateCcw size={18} />
          ) : (
            <Volume2 size={18} />
          )}
        </span>
        <span className="voice-duration">{seconds}″</span>
        {state === "loading" ? (
          <small role="status">加载中…</small>
        ) : state === "playing" ? (
          <small>播放中</small>
        ) : null}
      </Button>
      {error ? (
        <small className="voice-error" role="alert">
          {error}
        </small>
      ) : null}
    </div>
  );
}
