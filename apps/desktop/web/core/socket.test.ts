import { create, toBinary } from "@bufbuild/protobuf";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearTokens, setAccessToken } from "./api";
import { decodeEnvelope } from "./envelope";
import { EnvelopeSchema } from "./generated/velmio/v1/envelope_pb";
import { reconnectDelay, SocketClient, socketUrl, type AppEvent } from "./socket";

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  binaryType = "blob";
  sent: Uint8Array[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(bytes: Uint8Array) {
    this.sent.push(bytes);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
  push(body: unknown) {
    const bytes = toBinary(EnvelopeSchema, create(EnvelopeSchema, { body } as never));
    this.onmessage?.({ data: bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) });
  }
}

let events: AppEvent[];
beforeEach(() => {
  FakeSocket.all = [];
  events = [];
  vi.useFakeTimers();
  vi.stubGlobal("WebSocket", FakeSocket);
  vi.spyOn(Math, "random").mockReturnValue(0);
  setAccessToken("tok");
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  clearTokens();
});

const latest = () => FakeSocket.all[FakeSocket.all.length - 1];

describe("reconnect schedule", () => {
  it("doubles from 500 ms up to 30 s", () => {
    expect([0, 1, 2, 3, 4, 5, 6, 7, 20].map(reconnectDelay)).toEqual([
      500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000,
    ]);
  });

  it("eight closes without authentication wait 0.5, 1, 2, 4, 8, 16, 30, 30 s; authentication resets", async () => {
    const client = new SocketClient((e) => events.push(e));
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(FakeSocket.all).toHaveLength(1);
    for (const wait of [500, 1000, 2000, 4000, 8000, 16000, 30000, 30000]) {
      const count = FakeSocket.all.length;
      latest().open();
      latest().drop();
      await vi.advanceTimersByTimeAsync(wait - 1);
      expect(FakeSocket.all).toHaveLength(count);
      await vi.advanceTimersByTimeAsync(1);
      expect(FakeSocket.all).toHaveLength(count + 1);
    }
    latest().open();
    latest().push({ case: "authenticated", value: {} });
    latest().drop();
    const count = FakeSocket.all.length;
    await vi.advanceTimersByTimeAsync(500);
    expect(FakeSocket.all).toHaveLength(count + 1);
    expect(events.filter((e) => e.type === "disconnected")).toHaveLength(9);
    client.stop();
  });

  it("adds a jitter below 300 ms", async () => {
    vi.mocked(Math.random).mockReturnValue(0.999);
    const client = new SocketClient((e) => events.push(e));
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    latest().drop();
    await vi.advanceTimersByTimeAsync(798);
    expect(FakeSocket.all).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2);
    expect(FakeSocket.all).toHaveLength(2);
    client.stop();
  });
});

describe("socket client", () => {
  it("start then stop in the same turn makes no connection", async () => {
    const client = new SocketClient((e) => events.push(e));
    client.start();
    client.stop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.all).toHaveLength(0);
  });

  it("without a token no socket is made and none retried", async () => {
    clearTokens();
    const client = new SocketClient((e) => events.push(e));
    client.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSocket.all).toHaveLength(0);
  });

  it("authenticates first with the token, then hands on events; text and garbage frames are ignored", async () => {
    const client = new SocketClient((e) => events.push(e));
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    const socket = latest();
    expect(socket.binaryType).toBe("arraybuffer");
    socket.open();
    const first = decodeEnvelope(socket.sent[0]);
    expect(first.protocolVersion).toBe(1);
    expect(first.body).toMatchObject({ case: "authenticate", value: { accessToken: "tok" } });
    socket.onmessage?.({ data: "hello" });
    socket.onmessage?.({ data: new Uint8Array([0xff, 0xff]).buffer });
    socket.push({ case: "contactsChanged", value: {} });
    expect(events).toEqual([{ type: "contactsChanged" }]);
    client.stop();
  });

  it("stop detaches handlers, closes quietly and raises no disconnected", async () => {
    const client = new SocketClient((e) => events.push(e));
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    const socket = latest();
    socket.open();
    client.stop();
    expect(socket.closed).toBe(true);
    expect(socket.onclose).toBeNull();
    expect(events).toEqual([]);
  });

  it("webRtcSignal while disconnected sends nothing; while open it leaves the sender empty", async () => {
    const client = new SocketClient((e) => events.push(e));
    const signal = { conversationId: "lan-v1", targetDeviceId: "t", transferId: "x", kind: "offer", payload: "{}" };
    expect(() => client.webRtcSignal(signal)).not.toThrow();
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    latest().open();
    client.webRtcSignal(signal);
    const sent = decodeEnvelope(latest().sent[1]);
    expect(sent.body).toMatchObject({ case: "webRtcSignal", value: { ...signal, senderDeviceId: "" } });
    client.stop();
  });

  it("a late close of an earlier socket does not clear the newer one", async () => {
    const client = new SocketClient((e) => events.push(e));
    client.start();
    await vi.advanceTimersByTimeAsync(0);
    const first = latest();
    first.drop();
    await vi.advanceTimersByTimeAsync(500);
    const second = latest();
    second.open();
    first.onclose?.(); // a stray late close of the first socket
    client.webRtcSignal({ conversationId: "c", targetDeviceId: "t", transferId: "x", kind: "k", payload: "p" });
    expect(second.sent).toHaveLength(2);
    client.stop();
  });
});

describe("socket URL", () => {
  it.each([
    ["https://chat.example.com/api/v1", "wss://chat.example.com/api/v1/ws"],
    ["http://127.0.0.1:27800/api/v1", "ws://127.0.0.1:27800/api/v1/ws"],
  ])("%s → %s", (base, expected) => {
    expect(socketUrl(base)).toBe(expected);
  });
});
