// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import type { ChatMessage } from "../core/records";
import { reactRoot } from "../core/reactRoot.testkit";
import { msg } from "../core/fixtures.testkit";
import { readTickMs } from "./messageListGeometry";
import type { MessageListInputs } from "./messageListSession";
import { useMessageList } from "./useMessageList";

const dom = reactRoot();

function List(props: { messages: ChatMessage[]; readSeq: string }) {
  const inputs: MessageListInputs = {
    conversationId: "c1",
    messages: props.messages,
    readSeq: props.readSeq,
    nextSeq: props.messages.at(-1)?.seq ?? "0",
    ready: true,
    userId: "me",
    onRead: () => undefined,
    hasOlder: false,
    hasNewer: false,
    pageBusy: false,
    pageError: false,
    onLoadOlder: () => undefined,
    onLoadNewer: () => undefined,
  };
  const list = useMessageList(inputs);
  return (
    <div ref={list.messageList}>
      <div ref={list.messageContent}>
        {list.visibleMessages.map((m) => (
          <article key={m.id} data-message-id={m.id} data-message-seq={m.seq} />
        ))}
      </div>
    </div>
  );
}

describe("the read tick", () => {
  let setIntervalSpy: MockInstance<typeof window.setInterval>;
  const readTicks = () => setIntervalSpy.mock.calls.filter(([, ms]) => ms === readTickMs).length;
  const frames = () => act(() => vi.advanceTimersByTime(50));

  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    setIntervalSpy = vi.spyOn(window, "setInterval");
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("keeps no timer while everything held is read, and starts one when an unread message arrives", async () => {
    const read = [msg(1), msg(2)];
    act(() => dom.root.render(<List messages={read} readSeq="2" />));
    await frames();
    act(() => dom.root.render(<List messages={[...read]} readSeq="2" />));
    await frames();
    expect(readTicks()).toBe(0);

    act(() => dom.root.render(<List messages={[...read, msg(3)]} readSeq="2" />));
    await frames();
    expect(readTicks()).toBe(1);
    // Once it is read, the next tick stops the timer.
    act(() => dom.root.render(<List messages={[...read, msg(3)]} readSeq="3" />));
    const tickId = setIntervalSpy.mock.results.find((_, i) => setIntervalSpy.mock.calls[i][1] === readTickMs)!.value;
    const clearIntervalSpy = vi.spyOn(window, "clearInterval");
    await act(() => vi.advanceTimersByTime(readTickMs * 3));
    expect(clearIntervalSpy).toHaveBeenCalledWith(tickId);
    expect(readTicks()).toBe(1);
  });

  it("keeps no timer while the page is hidden, and starts one when it is shown", async () => {
    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    act(() => dom.root.render(<List messages={[msg(1), msg(2)]} readSeq="1" />));
    await frames();
    expect(readTicks()).toBe(0);
    hidden.mockReturnValue("visible");
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(readTicks()).toBe(1);
  });
});
