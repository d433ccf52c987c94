// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { isBusy } from "../core/busy";
import { HoldToTalk, type Recorder } from "./HoldToTalk";
import { claimPlayback } from "./voicePlayback";
import type { VoiceRecorderEvents, VoiceRecording } from "./voiceRecorder";
import { reactRoot } from "../core/reactRoot.testkit";

const mounted = reactRoot();

class FakeRecorder implements Recorder {
  cancelled = false;
  constructor(readonly events: VoiceRecorderEvents) {}
  start = vi.fn(() => nextStart());
  stop = vi.fn(async (): Promise<VoiceRecording> => ({
    file: new File([new Uint8Array(10)], "语音-1.mp3", { type: "audio/mpeg" }),
    durationMs: 2_000,
  }));
  cancel = vi.fn(() => {
    this.cancelled = true;
  });
}

let recorders: FakeRecorder[];
let onSend: ReturnType<typeof vi.fn<(result: VoiceRecording) => unknown>>;
let coarse = true;
let nextStart: () => Promise<boolean>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
  recorders = [];
  onSend = vi.fn();
  coarse = true;
  nextStart = async () => true;
  window.matchMedia = ((query: string) => ({
    matches: query === "(pointer: coarse)" && coarse,
  })) as unknown as typeof window.matchMedia;
  URL.createObjectURL = () => "blob:preview";
  URL.revokeObjectURL = () => undefined;
});

afterEach(() => {
  vi.useRealTimers();
});

async function render() {
  await act(async () =>
    mounted.root.render(
      <HoldToTalk
        onSend={onSend}
        createRecorder={(events) => (recorders.push(new FakeRecorder(events)), recorders.at(-1)!)}
      >
        <textarea className="composer-input" />
      </HoldToTalk>,
    ),
  );
}

const q = (selector: string) => mounted.host.querySelector<HTMLElement>(selector);
const text = () => mounted.host.textContent ?? "";
const flush = () => act(async () => {});
const pointer = (type: string, init: PointerEventInit, target: EventTarget | null = q(".voice-hold")) =>
  act(async () => {
    target!.dispatchEvent(
      new PointerEvent(type, { bubbles: true, isPrimary: true, pointerType: "touch", pointerId: 1, ...init }),
    );
  });

/** Switches to voice mode and holds the record button down at y = 500. */
async function hold() {
  await render();
  await act(async () => q('[aria-label="发送语音"]')!.click());
  await pointer("pointerdown", { clientY: 500 });
  await flush();
  expect(text()).toContain("松开发送，上滑取消");
}

describe("press and hold on a touch screen", () => {
  it.each([
    [70, "松开发送", true],
    [71, "松开取消", false],
  ])("sliding up %i px shows %s; releasing sends: %s", async (distance, label, sends) => {
    await hold();
    await pointer("pointermove", { clientY: 500 - distance });
    expect(q(".voice-hold")!.textContent).toBe(label);
    expect(q(".voice-session")!.classList.contains("voice-cancel-hint")).toBe(!sends);
    await pointer("pointerup", { clientY: 500 - distance });
    await flush();
    expect(onSend).toHaveBeenCalledTimes(sends ? 1 : 0);
    if (sends) expect(onSend.mock.calls[0][0].durationMs).toBe(2_000);
    else expect(recorders[0].cancel).toHaveBeenCalled();
    expect(q(".voice-session")).toBeNull();
    expect(isBusy()).toBe(false);
  });

  it.each([
    ["inside the cancel zone discards", 80, 0],
    ["outside it sends", 10, 1],
  ])("the 60 s limit %s", async (_what, distance, sent) => {
    await hold();
    await pointer("pointermove", { clientY: 500 - distance });
    await act(async () => recorders[0].events.limit());
    await flush();
    expect(onSend).toHaveBeenCalledTimes(sent);
    expect(q(".voice-session")).toBeNull();
  });

  it("the clock shows the countdown from 50 s and ends the recording at 60 s", async () => {
    await hold();
    await act(async () => vi.advanceTimersByTime(49_000));
    expect(q(".voice-clock")!.textContent).toBe("49秒");
    await act(async () => vi.advanceTimersByTime(1_000));
    expect(q(".voice-clock")!.textContent).toBe("50秒，还剩10秒");
    await act(async () => vi.advanceTimersByTime(10_000));
    await flush();
    expect(onSend).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["the window losing the focus", () => window.dispatchEvent(new FocusEvent("blur")), "录音已中断，请重新录制"],
    [
      "a second finger",
      () => window.dispatchEvent(new PointerEvent("pointerdown", { pointerId: 2, isPrimary: false })),
      "多指操作已取消录音",
    ],
    ["Escape", () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })), ""],
    ["the recorder's interruption", () => recorders[0].events.interrupted(), "录音被中断，请重新录制"],
  ])("%s discards the recording", async (_what, happen, notice) => {
    await hold();
    await act(async () => happen());
    expect(recorders[0].cancel).toHaveBeenCalled();
    expect(q(".voice-session")).toBeNull();
    expect(q(".voice-error")?.textContent ?? "").toBe(notice);
    await pointer("pointerup", { clientY: 500 });
    await flush();
    expect(onSend).not.toHaveBeenCalled();
  });

  it("releasing while the microphone is still being asked for asks to hold again", async () => {
    nextStart = () => new Promise<boolean>(() => undefined);
    await render();
    await act(async () => q('[aria-label="发送语音"]')!.click());
    await pointer("pointerdown", { clientY: 500 });
    expect(q(".voice-hold")!.textContent).toBe("正在申请权限…");
    expect(text()).toContain("请允许使用麦克风");
    await pointer("pointerup", { clientY: 500 });
    expect(q(".voice-error")!.textContent).toBe("权限已处理后，请再次按住说话");
    expect(recorders[0].cancel).toHaveBeenCalled();
  });
});

describe("click to record with a mouse", () => {
  it("records from the mode switch, stops into a preview, and sends from it; a failing send keeps the preview", async () => {
    coarse = false;
    await render();
    const other = vi.fn();
    claimPlayback(other);
    await act(async () => q('[aria-label="发送语音"]')!.click());
    await flush();
    expect(other).toHaveBeenCalledTimes(1); // starting stops a playing voice
    expect(q(".voice-hold")).toBeNull();
    expect(q(".composer-input")).not.toBeNull();
    await act(async () =>
      [...mounted.host.querySelectorAll("button")].find((b) => b.textContent?.includes("停止"))!.click(),
    );
    await flush();
    expect(text()).toContain("试听后发送");
    expect(q('audio[aria-label="试听语音"]')).not.toBeNull();
    onSend.mockImplementationOnce(() => {
      throw new Error("当前无法发送语音，请重新连接后重试");
    });
    const send = () =>
      act(async () =>
        [...mounted.host.querySelectorAll("button")]
          .find((b) => b.textContent?.includes("发送") && !b.getAttribute("aria-label"))!
          .click(),
      );
    await send();
    expect(q(".voice-error")!.textContent).toBe("当前无法发送语音，请重新连接后重试");
    expect(text()).toContain("试听后发送");
    await send();
    expect(onSend).toHaveBeenCalledTimes(2);
    expect(q(".voice-session")).toBeNull();
  });

  it("shows the microphone failure as text", async () => {
    coarse = false;
    nextStart = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    await render();
    await act(async () => q('[aria-label="发送语音"]')!.click());
    await flush();
    expect(q(".voice-error")!.textContent).toBe("未获得麦克风权限，请在浏览器或系统设置中允许后重试");
    expect(isBusy()).toBe(false);
  });
});
