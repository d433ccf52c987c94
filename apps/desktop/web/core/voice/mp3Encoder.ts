// The MP3 encoder behind the voice worker: collects mono 16-bit PCM at the capture rate and, at
// the end, encodes it once to a 24 kHz, 64 kbit/s mono MP3 with the Recorder library's engine.
import Recorder from "recorder-core";
import "recorder-core/src/engine/mp3.js";
import "recorder-core/src/engine/mp3-engine.js";

const MIN_RATE = 8_000;
const MAX_RATE = 192_000;
const MAX_VOICE_MS = 60_000;
export const MIN_VOICE_MS = 1_000;
const MP3_RATE = 24_000;
const MP3_BIT_RATE = 64;

export const sampleBound = (rate: number) => Math.floor((rate * MAX_VOICE_MS) / 1000);
export const validRate = (rate: unknown): rate is number =>
  typeof rate === "number" && Number.isFinite(rate) && rate >= MIN_RATE && rate <= MAX_RATE;

export const TOO_SHORT = "说话时间太短，请至少录制1秒";

export type EncoderMessage =
  { type: "init"; sampleRate: number } | { type: "pcm"; pcm?: unknown } | { type: "finish" } | { type?: unknown };
/** Refused because an encoding runs: that encoding goes on, so its flag stays. */
class BusyEncoding extends Error {}

export type EncoderAnswer = { error: string } | { blob: Blob; durationMs: number };

function encode(pcm: Int16Array, rate: number): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    // Captures below 24 kHz are raised to it, so every voice message has the same format.
    const rec = Recorder({ type: "mp3", sampleRate: MP3_RATE, bitRate: MP3_BIT_RATE, allowUpsample: true });
    rec.dataType = "arraybuffer";
    rec.mock(pcm, rate);
    rec.stop(
      (data: ArrayBuffer) => resolve(data),
      (message: string) => reject(new Error(message)),
    );
  });
}

/** One recording's encoder; `post` receives the answers the worker sends to the page. */
export function createMp3Encoder(post: (answer: EncoderAnswer) => void): (message: EncoderMessage) => Promise<void> {
  let pieces: Int16Array[] = [];
  let count = 0;
  let rate = 0;
  let encoding = false;

  const handle = async (message: EncoderMessage) => {
    if (message.type === "init") {
      if (encoding) throw new BusyEncoding("语音正在编码，请勿重复初始化");
      pieces = [];
      count = 0;
      const next = (message as { sampleRate?: unknown }).sampleRate;
      rate = 0;
      if (!validRate(next)) throw new Error("麦克风采样率不受支持");
      rate = next;
      return;
    }
    if (message.type === "pcm") {
      const pcm = (message as { pcm?: unknown }).pcm;
      if (pcm === undefined) return;
      if (encoding) throw new BusyEncoding("语音PCM数据无效");
      if (!rate || !(pcm instanceof Int16Array)) throw new Error("语音PCM数据无效");
      const room = Math.max(0, sampleBound(rate) - count);
      const kept = pcm.length > room ? pcm.subarray(0, room) : pcm;
      if (kept.length > 0) pieces.push(kept);
      count += kept.length;
      return;
    }
    if (message.type === "finish") {
      if (encoding) throw new BusyEncoding("语音正在编码，请勿重复结束");
      const durationMs = Math.min(MAX_VOICE_MS, Math.floor((count * 1000) / rate));
      if (!Number.isFinite(durationMs) || durationMs < MIN_VOICE_MS) throw new Error(TOO_SHORT);
      const all = new Int16Array(count);
      let at = 0;
      for (const piece of pieces) {
        all.set(piece, at);
        at += piece.length;
      }
      pieces = [];
      encoding = true;
      try {
        const data = await encode(all, rate);
        encoding = false;
        post({ blob: new Blob([data], { type: "audio/mpeg" }), durationMs });
      } catch (error) {
        encoding = false;
        post({ error: error instanceof Error ? error.message : String(error) });
      }
    }
  };

  return async (message) => {
    try {
      await handle(message ?? {});
    } catch (error) {
      if (!(error instanceof BusyEncoding)) encoding = false;
      post({ error: error instanceof Error ? error.message : "语音编码失败，请重试" });
    }
  };
}
