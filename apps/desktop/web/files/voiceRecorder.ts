// Microphone capture for voice messages: the Recorder library captures, every new PCM buffer is
// handed to the MP3 worker at once, and the worker encodes at the end.
import Recorder from "recorder-core";
import "recorder-core/src/engine/wav.js";
import { startMp3Worker } from "../core/voice/worker";
import { MIN_VOICE_MS, sampleBound, validRate, TOO_SHORT } from "../core/voice/mp3Encoder";

// The library reports each page that records to its publisher's statistics host; this app
// sends nothing to third parties, so that report is off before any recorder exists.
Recorder.TrafficImgUrl = "";
Recorder.CLog = () => undefined;

const ENCODE_TIMEOUT_MS = 30_000;
const CANCELLED = "录音已取消";

export interface VoiceRecording {
  file: File;
  durationMs: number;
}

export interface VoiceRecorderEvents {
  level: (value: number) => void;
  limit: () => void;
  interrupted: () => void;
}

export interface RecorderEnvironment {
  core: typeof Recorder;
  startWorker: () => Worker;
  mediaDevices: () => MediaDevices | undefined;
  secure: () => boolean;
}

const browserEnvironment: RecorderEnvironment = {
  core: Recorder,
  startWorker: startMp3Worker,
  mediaDevices: () => (typeof navigator === "undefined" ? undefined : navigator.mediaDevices),
  secure: () => typeof window !== "undefined" && window.isSecureContext,
};

// The names under which engines report the three microphone failures a user can act on. A missing
// device comes as NotFoundError, or, from engines that find no device to meet the asked-for
// settings (WebKit among them), as OverconstrainedError; older engines used the other names.
const micFailureTexts: ReadonlyArray<[ReadonlySet<string>, string]> = [
  [new Set(["NotAllowedError", "PermissionDeniedError"]), "未获得麦克风权限，请在浏览器或系统设置中允许后重试"],
  [
    new Set(["NotFoundError", "OverconstrainedError", "DevicesNotFoundError", "ConstraintNotSatisfiedError"]),
    "未找到麦克风，请连接麦克风后重试",
  ],
  [new Set(["NotReadableError", "TrackStartError"]), "麦克风不可用，可能被其他应用占用，请稍后重试"],
];

/** The text a user reads for a microphone failure. */
export function micErrorText(error: unknown): string {
  // Not every engine makes these errors DOMExceptions (an OverconstrainedError may be its own
  // class): the name is what counts.
  const name = typeof error === "object" && error !== null ? (error as { name?: unknown }).name : undefined;
  if (typeof name === "string") {
    for (const [names, text] of micFailureTexts) if (names.has(name)) return text;
  }
  return error instanceof Error ? error.message : "录音失败，请重试";
}

interface Capture {
  open(ok: () => void, fail: (message: string, isUserNotAllow: boolean) => void): void;
  start(): void;
  close(): void;
}

export class VoiceRecorder {
  cancelled = false;
  finishing = false;
  capture: Capture | null = null;
  stream: MediaStream | null = null;
  context: AudioContext | null = null;
  worker: Worker | null = null;
  samples = 0;
  sampleRate = 0;
  limitFired = false;
  reject: ((error: Error) => void) | null = null;
  timeout: ReturnType<typeof setTimeout> | null = null;
  openResolve: ((opened: boolean) => void) | null = null;
  private readonly core: typeof Recorder;

  constructor(
    readonly events: VoiceRecorderEvents,
    private readonly env: RecorderEnvironment = browserEnvironment,
  ) {
    this.core = env.core;
  }

  async start(): Promise<boolean> {
    if (this.cancelled) return false;
    const devices = this.env.mediaDevices();
    if (!this.env.secure() || !devices?.getUserMedia) throw new Error("录音需要 HTTPS 或 localhost，以及麦克风权限");
    if (typeof Worker !== "function") throw new Error("当前环境不支持语音编码 Worker，请更新浏览器后重试");
    try {
      return await this.open(devices);
    } catch (error) {
      this.cancel();
      throw error;
    }
  }

  private async open(devices: MediaDevices): Promise<boolean> {
    const context = this.core.GetContext(true) as AudioContext | null;
    if (!context) throw new Error("当前浏览器不支持录音，请更新浏览器后重试");
    this.context = context;
    const resumed = context.resume();

    const stream = await devices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
    });
    if (this.cancelled) {
      for (const track of stream.getTracks()) track.stop();
      return false;
    }
    this.stream = stream;
    for (const track of stream.getTracks()) track.addEventListener("ended", () => this.interrupt());
    await resumed;
    if (this.cancelled) return false;

    const worker = this.env.startWorker();
    this.worker = worker;
    worker.onerror = () => this.fail(new Error("语音编码器加载失败，请重试"));
    worker.onmessage = (event: MessageEvent<{ error?: string }>) => {
      if (event.data?.error) this.fail(new Error(event.data.error));
    };

    const capture = this.core({
      type: "wav",
      sampleRate: 24_000,
      bitRate: 16,
      sourceStream: stream,
      runningContext: context,
      disableEnvInFix: true,
      onProcess: (buffers: Int16Array[], power: number, _duration: number, rate: number, first: number) =>
        this.process(buffers, power, rate, first),
    }) as Capture;
    this.capture = capture;

    const opened = await new Promise<boolean>((resolve, reject) => {
      this.openResolve = resolve;
      capture.open(
        () => resolve(true),
        (message, isUserNotAllow) => {
          if (this.cancelled) resolve(false);
          else if (isUserNotAllow) reject(new DOMException(message, "NotAllowedError"));
          else reject(new Error(`无法打开录音：${message}`));
        },
      );
    });
    this.openResolve = null;
    if (!opened || this.cancelled) {
      capture.close();
      return false;
    }
    context.addEventListener("statechange", () => {
      if (context.state !== "running" && !this.finishing && !this.cancelled) this.interrupt();
    });
    capture.start();
    return true;
  }

  private process(buffers: Int16Array[], power: number, rate: number, first: number): void {
    if (this.cancelled || this.finishing || !this.worker) return;
    if (!validRate(rate) || (this.sampleRate !== 0 && rate !== this.sampleRate)) {
      this.fail(new Error("麦克风采样率发生变化，请重新录音"));
      return;
    }
    if (this.sampleRate === 0) {
      this.sampleRate = rate;
      this.worker.postMessage({ type: "init", sampleRate: rate });
    }
    this.events.level(Math.min(1, Math.max(0, power / 100)));
    const bound = sampleBound(rate);
    for (let i = first; i < buffers.length; i++) {
      const buffer = buffers[i];
      const take = Math.min(buffer.length, bound - this.samples);
      if (take > 0) {
        const copy = buffer.slice(0, take);
        this.worker.postMessage({ type: "pcm", pcm: copy }, [copy.buffer]);
        this.samples += take;
      }
      buffers[i] = new Int16Array(0);
    }
    if (this.samples >= bound && !this.limitFired) {
      this.limitFired = true;
      queueMicrotask(() => {
        if (!this.cancelled && !this.finishing) this.events.limit();
      });
    }
  }

  private interrupt(): void {
    if (this.cancelled) return;
    this.cancel();
    this.events.interrupted();
  }

  stop(): Promise<VoiceRecording> {
    const worker = this.worker;
    if (this.cancelled || !this.capture || !worker || this.finishing) return Promise.reject(new Error(CANCELLED));
    this.finishing = true;
    this.releaseCapture();
    if (this.sampleRate === 0 || (this.samples * 1000) / this.sampleRate < MIN_VOICE_MS) {
      this.cancel();
      return Promise.reject(new Error(TOO_SHORT));
    }
    return new Promise<VoiceRecording>((resolve, reject) => {
      this.reject = reject;
      worker.onmessage = (event: MessageEvent<{ blob?: Blob; durationMs?: number; error?: string }>) => {
        if (this.cancelled) return;
        const { blob, durationMs, error } = event.data ?? {};
        if (error || !blob || typeof durationMs !== "number") {
          this.reject = null;
          reject(new Error(error || "语音编码失败"));
          this.cancel();
          return;
        }
        this.reject = null;
        resolve({ file: new File([blob], `语音-${Date.now()}.mp3`, { type: "audio/mpeg" }), durationMs });
        this.cancel();
      };
      this.timeout = setTimeout(() => {
        this.timeout = null;
        this.reject = null;
        reject(new Error("语音处理超时，请重新录音"));
        this.cancel();
      }, ENCODE_TIMEOUT_MS);
      worker.postMessage({ type: "finish" });
    });
  }

  fail(error: Error): void {
    const reject = this.reject;
    this.reject = null;
    reject?.(error);
    this.interrupt();
  }

  cancel(): void {
    if (this.cancelled) return;
    this.cancelled = true;
    this.releaseCapture();
    this.openResolve?.(false);
    this.openResolve = null;
    this.worker?.terminate();
    this.worker = null;
    if (this.timeout !== null) clearTimeout(this.timeout);
    this.timeout = null;
    const reject = this.reject;
    this.reject = null;
    reject?.(new Error(CANCELLED));
  }

  releaseCapture(): void {
    const capture = this.capture;
    if (capture) {
      try {
        capture.close();
      } catch {
        // Already closed.
      }
    }
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = null;
    const context = this.context;
    this.context = null;
    if (context) this.core.CloseNewCtx(context);
  }
}
