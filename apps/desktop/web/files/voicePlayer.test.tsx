// @vitest-environment jsdom
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { VoicePlayer } from "./VoicePlayer";
import { voiceSeconds } from "./voicePlayback";
import { reactRoot } from "../core/reactRoot.testkit";

const mounted = reactRoot();

let play: ReturnType<typeof vi.fn>;

beforeEach(() => {
  play = vi.fn(async () => undefined);
  HTMLMediaElement.prototype.play = play as never;
  HTMLMediaElement.prototype.pause = vi.fn();
  HTMLMediaElement.prototype.load = vi.fn();
  URL.createObjectURL = vi.fn(() => "blob:voice");
  URL.revokeObjectURL = vi.fn();
});

const bubbles = () => [...mounted.host.querySelectorAll<HTMLButtonElement>(".voice-bubble")];
const blob = () => Promise.resolve(new Blob([new Uint8Array(4)], { type: "audio/mpeg" }));

describe("voice bubbles", () => {
  it.each([
    [0, 0, "100px"],
    [1_001, 2, "105.2px"],
    [60_000, 60, "256px"],
    [70_000, 60, "256px"],
  ])("%i ms shows %i seconds at %s", async (ms, seconds, width) => {
    await act(async () => mounted.root.render(<VoicePlayer id="f" durationMs={ms} readBlob={blob} />));
    expect(voiceSeconds(ms)).toBe(seconds);
    expect(bubbles()[0].style.width).toBe(width);
    expect(bubbles()[0].getAttribute("aria-label")).toBe(`播放语音，${seconds}秒`);
    expect(bubbles()[0].textContent).toContain(`${seconds}″`);
  });

  it("playing one voice stops the other", async () => {
    await act(async () =>
      mounted.root.render(
        <>
          <VoicePlayer id="a" durationMs={3_000} readBlob={blob} />
          <VoicePlayer id="b" durationMs={5_000} readBlob={blob} />
        </>,
      ),
    );
    const [a, b] = bubbles();
    await act(async () => a.click());
    expect(a.className).toContain("voice-playing");
    expect(a.getAttribute("aria-pressed")).toBe("true");
    await act(async () => b.click());
    expect(a.className).toContain("voice-idle");
    expect(b.className).toContain("voice-playing");
    expect(b.getAttribute("aria-label")).toBe("停止语音，5秒");
  });

  it.each([
    ["refused by the autoplay policy", new DOMException("gesture", "NotAllowedError"), "语音已准备好，请再次点击播放"],
    ["any other failure", new Error("decode"), "语音加载或播放失败，请点击重试"],
  ])("a play %s says so and can be retried", async (_what, failure, message) => {
    play.mockRejectedValueOnce(failure);
    await act(async () => mounted.root.render(<VoicePlayer id="a" durationMs={3_000} readBlob={blob} />));
    await act(async () => bubbles()[0].click());
    expect(bubbles()[0].className).toContain("voice-error");
    expect(mounted.host.querySelector(".voice-error[role=alert]")!.textContent).toBe(message);
    await act(async () => bubbles()[0].click());
    expect(bubbles()[0].className).toContain("voice-playing");
    expect(URL.createObjectURL).toHaveBeenCalledTimes(1);
  });
});
