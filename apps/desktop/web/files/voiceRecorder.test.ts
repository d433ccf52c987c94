import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { micErrorText, VoiceRecorder, type RecorderEnvironment } from "./voiceRecorder";

type Process = (buffers: Int16Array[], power: number, duration: number, rate: number, first: number) => void;

/** A stand-in for the Recorder library, the microphone and the worker. */
function fakes(open: (ok: () => void, fail: (m: string, user: boolean) => void) => void = (ok) => ok()) {
  const posted: Array<{ message: { type: string; sampleRate?: number; pcm?: Int16Array }; transfer?: Transferable[] }> =
    [];
  const worker = {
    postMessage: vi.fn((message, transfer?: Transferable[]) => posted.push({ message, transfer })),
    terminate: vi.fn(),
    onmessage: null as ((e: MessageEvent) => void) | null,
    onerror: null as (() => void) | null,
  };
  const track = { stop: vi.fn(), addEventListener: vi.fn() };
  const context = { state: "running", resume: vi.fn(async () => undefined), addEventListener: vi.fn() };
  let process: Process = () => undefined;
  const capture = { open: vi.fn(open), start: vi.fn(), close: vi.fn() };
  const core = Object.assign(
    vi.fn((set: { onProcess: Process }) => {
      process = set.onProcess;
      return capture;
    }),
    { GetContext: vi.fn(() => context), CloseNewCtx: vi.fn() },
  );
  const env: RecorderEnvironment = {
    core: core as never,
    startWorker: () => worker as unknown as Worker,
    mediaDevices: () => ({ getUserMedia: async () => ({ getTracks: () => [track] }) }) as unknown as MediaDevices,
    secure: () => true,
  };
  const events = { level: vi.fn(), limit: vi.fn(), interrupted: vi.fn() };
  return {
    env,
    events,
    worker,
    posted,
    track,
    context,
    capture,
    core,
    feed: (...args: Parameters<Process>) => process(...args),
  };
}

beforeEach(() => {
  vi.stubGlobal("Worker", class {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("voice capture", () => {
  it("hands every new buffer to the worker once and empties it, and stops at 60 s with one limit", async () => {
    const f = fakes();
    const rec = new VoiceRecorder(f.events, f.env);
    expect(await rec.start()).toBe(true);
    const buffers = [new Int16Array(8_000).fill(3)];
    f.feed(buffers, 50, 1000, 8_000, 0);
    expect(f.events.level).toHaveBeenLastCalledWith(0.5);
    expect(buffers[0].length).toBe(0);
    buffers.push(new Int16Array(8_000 * 60).fill(4));
    f.feed(buffers, 250, 61_000, 8_000, 1);
    expect(f.events.level).toHaveBeenLastCalledWith(1);
    f.feed([new Int16Array(100)], 10, 61_100, 8_000, 0);
    await Promise.resolve();
    expect(f.posted.map((p) => p.message.type)).toEqual(["init", "pcm", "pcm"]);
    expect(f.posted[0].message.sampleRate).toBe(8_000);
    expect(f.posted.reduce((n, p) => n + (p.message.pcm?.length ?? 0), 0)).toBe(480_000);
    expect(f.posted[1].transfer).toEqual([f.posted[1].message.pcm!.buffer]);
    expect(f.events.limit).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a second rate", 16_000],
    ["a rate above 192 kHz", 200_000],
    ["no rate", Number.NaN],
  ])("%s ends the recording as interrupted, and a pending stop rejects", async (_what, rate) => {
    const f = fakes();
    const rec = new VoiceRecorder(f.events, f.env);
    await rec.start();
    f.feed([new Int16Array(16_000)], 10, 1000, 8_000, 0);
    f.feed([new Int16Array(16_000)], 10, 2000, rate, 0);
    expect(f.events.interrupted).toHaveBeenCalledTimes(1);
    expect(f.worker.terminate).toHaveBeenCalled();
    expect(f.track.stop).toHaveBeenCalled();
    await expect(rec.stop()).rejects.toThrow("录音已取消");
  });

  it("refuses 999 ms in the page; 1,000 ms is sent to the worker and its answer becomes the file", async () => {
    const short = fakes();
    const a = new VoiceRecorder(short.events, short.env);
    await a.start();
    short.feed([new Int16Array(7_992)], 10, 999, 8_000, 0);
    await expect(a.stop()).rejects.toThrow("说话时间太短，请至少录制1秒");
    expect(short.posted.map((p) => p.message.type)).not.toContain("finish");

    const f = fakes();
    const b = new VoiceRecorder(f.events, f.env);
    await b.start();
    f.feed([new Int16Array(8_000)], 10, 1000, 8_000, 0);
    const result = b.stop();
    expect(f.posted.at(-1)!.message.type).toBe("finish");
    f.worker.onmessage!({
      data: { blob: new Blob([new Uint8Array(3)], { type: "audio/mpeg" }), durationMs: 1_000 },
    } as MessageEvent);
    const { file, durationMs } = await result;
    expect([file.type, durationMs]).toEqual(["audio/mpeg", 1_000]);
    expect(file.name).toMatch(/^语音-\d+\.mp3$/);
    expect(f.worker.terminate).toHaveBeenCalled();
    expect(f.core.CloseNewCtx).toHaveBeenCalledWith(f.context);
  });

  it("gives up after 30 s without the worker's answer", async () => {
    vi.useFakeTimers();
    const f = fakes();
    const rec = new VoiceRecorder(f.events, f.env);
    await rec.start();
    f.feed([new Int16Array(16_000)], 10, 2000, 8_000, 0);
    const result = rec.stop();
    const settled = expect(result).rejects.toThrow("语音处理超时，请重新录音");
    await vi.advanceTimersByTimeAsync(30_000);
    await settled;
    expect(f.worker.terminate).toHaveBeenCalled();
  });

  it("a cancel while the recorder opens answers false; a cancel after stop rejects it with 录音已取消", async () => {
    let opened!: () => void;
    const f = fakes((ok) => (opened = ok));
    const rec = new VoiceRecorder(f.events, f.env);
    const started = rec.start();
    await vi.waitFor(() => expect(f.capture.open).toHaveBeenCalled());
    rec.cancel();
    opened();
    expect(await started).toBe(false);
    expect(f.capture.start).not.toHaveBeenCalled();

    const g = fakes();
    const other = new VoiceRecorder(g.events, g.env);
    await other.start();
    g.feed([new Int16Array(16_000)], 10, 2000, 8_000, 0);
    const pending = other.stop();
    other.cancel();
    await expect(pending).rejects.toThrow("录音已取消");
  });

  it.each([
    ["the user's refusal", true, "未获得麦克风权限，请在浏览器或系统设置中允许后重试"],
    ["another failure", false, "无法打开录音：设备忙"],
  ])("an open failure by %s reads as the user's text", async (_what, user, text) => {
    const f = fakes((_ok, fail) => fail("设备忙", user));
    const rec = new VoiceRecorder(f.events, f.env);
    const error = await rec.start().catch((e: unknown) => e);
    expect(micErrorText(error)).toBe(text);
    expect(f.track.stop).toHaveBeenCalled();
  });

  const noMicrophone = "未找到麦克风，请连接麦克风后重试";
  it.each([
    ["NotFoundError", new DOMException("x", "NotFoundError"), noMicrophone],
    // WebKit without any microphone: the asked-for settings find no device.
    ["OverconstrainedError", new DOMException("Invalid constraint", "OverconstrainedError"), noMicrophone],
    [
      "an OverconstrainedError of its own class",
      Object.assign(new Error("Invalid constraint"), { name: "OverconstrainedError", constraint: "" }),
      noMicrophone,
    ],
    ["DevicesNotFoundError", Object.assign(new Error("x"), { name: "DevicesNotFoundError" }), noMicrophone],
    ["NotReadableError", new DOMException("x", "NotReadableError"), "麦克风不可用，可能被其他应用占用，请稍后重试"],
    [
      "PermissionDeniedError",
      Object.assign(new Error("x"), { name: "PermissionDeniedError" }),
      "未获得麦克风权限，请在浏览器或系统设置中允许后重试",
    ],
    ["another error", new Error("语音编码失败"), "语音编码失败"],
    ["not an error", "not an error", "录音失败，请重试"],
  ])("%s reads as the user's text", (_what, error, text) => {
    expect(micErrorText(error)).toBe(text);
  });
});
