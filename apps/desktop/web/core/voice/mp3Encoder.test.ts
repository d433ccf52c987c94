import { describe, expect, it } from "vitest";
import { createMp3Encoder, type EncoderAnswer, type EncoderMessage } from "./mp3Encoder";

/** A tone of `ms` milliseconds at `rate`, as the page posts it (in pieces of 4,096 samples). */
function tone(rate: number, ms: number): Int16Array[] {
  const all = new Int16Array(Math.round((rate * ms) / 1000));
  for (let i = 0; i < all.length; i++) all[i] = Math.round(9000 * Math.sin((2 * Math.PI * 440 * i) / rate));
  const pieces: Int16Array[] = [];
  for (let at = 0; at < all.length; at += 4096) pieces.push(all.slice(at, at + 4096));
  return pieces;
}

async function run(messages: EncoderMessage[]): Promise<EncoderAnswer[]> {
  const answers: EncoderAnswer[] = [];
  const handle = createMp3Encoder((a) => answers.push(a));
  for (const m of messages) await handle(m);
  return answers;
}

const recording = (rate: number, ms: number): EncoderMessage[] => [
  { type: "init", sampleRate: rate },
  ...tone(rate, ms).map((pcm) => ({ type: "pcm" as const, pcm })),
  { type: "finish" },
];

interface Frame {
  version: number;
  layer: number;
  bitrateIndex: number;
  rateIndex: number;
  mode: number;
  bytes: number;
}

/** Walks the MPEG audio frames of `data`, failing on anything that is not a frame header. */
function frames(data: Uint8Array): Frame[] {
  const out: Frame[] = [];
  let at = 0;
  while (at + 4 <= data.length) {
    const [b0, b1, b2, b3] = [data[at], data[at + 1], data[at + 2], data[at + 3]];
    if (b0 !== 0xff || (b1 & 0xe0) !== 0xe0) throw new Error(`no frame sync at byte ${at}`);
    const frame = {
      version: (b1 >> 3) & 3,
      layer: (b1 >> 1) & 3,
      bitrateIndex: b2 >> 4,
      rateIndex: (b2 >> 2) & 3,
      mode: b3 >> 6,
      bytes: 0,
    };
    // MPEG-2 Layer III: 576 samples a frame, 72 × bit rate ÷ sample rate bytes, plus the padding slot.
    frame.bytes = (72 * 64_000) / 24_000 + ((b2 >> 1) & 1);
    out.push(frame);
    at += frame.bytes;
  }
  expect(at).toBe(data.length);
  return out;
}

describe("MP3 encoder worker", () => {
  it.each([
    [8_000, 2_000],
    [48_000, 2_000],
    [192_000, 1_500],
  ])(
    "encodes %i Hz PCM to 24 kHz 64 kbit/s mono frames as long as the input",
    async (rate, ms) => {
      const answers = await run(recording(rate, ms));
      expect(answers).toHaveLength(1);
      const answer = answers[0] as { blob: Blob; durationMs: number };
      expect(answer.durationMs).toBe(ms);
      expect(answer.blob.type).toBe("audio/mpeg");
      const list = frames(new Uint8Array(await answer.blob.arrayBuffer()));
      // version 2 = MPEG-2, layer 1 = Layer III, bit-rate index 8 = 64 kbit/s, rate index 1 = 24,000 Hz, mode 3 = mono
      expect(new Set(list.map((f) => `${f.version}/${f.layer}/${f.bitrateIndex}/${f.rateIndex}/${f.mode}`))).toEqual(
        new Set(["2/1/8/1/3"]),
      );
      const frameMs = (576 / 24_000) * 1000;
      expect(Math.abs(list.length * frameMs - ms)).toBeLessThanOrEqual(frameMs);
    },
    60_000,
  );

  it.each([
    ["7,999 Hz", 7_999],
    ["192,001 Hz", 192_001],
    ["not a number", Number.NaN],
    ["infinite", Number.POSITIVE_INFINITY],
    ["text", "48000" as unknown as number],
  ])("refuses a capture rate of %s", async (_what, rate) => {
    expect(await run([{ type: "init", sampleRate: rate }])).toEqual([{ error: "麦克风采样率不受支持" }]);
  });

  it("999 ms is too short; 1,000 ms is sent with its duration", async () => {
    expect(await run(recording(16_000, 999))).toEqual([{ error: "说话时间太短，请至少录制1秒" }]);
    const [ok] = await run(recording(16_000, 1_000));
    expect((ok as { durationMs: number }).durationMs).toBe(1_000);
  });

  it("keeps exactly 60 s of a longer recording", async () => {
    const [answer] = await run(recording(8_000, 61_500));
    expect((answer as { durationMs: number }).durationMs).toBe(60_000);
    const list = frames(new Uint8Array(await (answer as { blob: Blob }).blob.arrayBuffer()));
    expect(Math.abs(list.length * 24 - 60_000)).toBeLessThanOrEqual(24);
  }, 60_000);

  it.each([
    ["PCM before init", [{ type: "pcm", pcm: new Int16Array(10) }], "语音PCM数据无效"],
    [
      "Float32 PCM",
      [
        { type: "init", sampleRate: 8000 },
        { type: "pcm", pcm: new Float32Array(10) },
      ],
      "语音PCM数据无效",
    ],
    [
      "a plain array",
      [
        { type: "init", sampleRate: 8000 },
        { type: "pcm", pcm: [1, 2, 3] },
      ],
      "语音PCM数据无效",
    ],
    ["finish without samples", [{ type: "init", sampleRate: 8000 }, { type: "finish" }], "说话时间太短，请至少录制1秒"],
    ["finish without init", [{ type: "finish" }], "说话时间太短，请至少录制1秒"],
  ] as Array<[string, EncoderMessage[], string]>)("answers %s with an error", async (_what, messages, error) => {
    expect(await run(messages)).toEqual([{ error }]);
  });

  it("ignores unknown messages and a pcm message without pcm", async () => {
    expect(await run([{ type: "hello" }, { type: "init", sampleRate: 8000 }, { type: "pcm" }])).toEqual([]);
  });

  it("refuses a second init or finish while encoding, and still answers the first finish", async () => {
    const answers: EncoderAnswer[] = [];
    const handle = createMp3Encoder((a) => answers.push(a));
    for (const m of recording(8_000, 1_200).slice(0, -1)) await handle(m);
    const first = handle({ type: "finish" });
    await handle({ type: "finish" });
    await handle({ type: "init", sampleRate: 8_000 });
    await first;
    expect(answers.slice(0, 2)).toEqual([
      { error: "语音正在编码，请勿重复结束" },
      { error: "语音正在编码，请勿重复初始化" },
    ]);
    expect((answers[2] as { durationMs: number }).durationMs).toBe(1_200);
  });
});
