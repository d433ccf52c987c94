import { describe, expect, it, vi } from "vitest";
import {
  NativeDataChannel,
  NativeIceCandidate,
  NativePeerConnection,
  type NativePeerShell,
  type PeerIncoming,
  type PeerPort,
} from "./nativePeer";
import type { ShellEventHandler } from "../ipc/client";
import type { ShellEventName } from "../ipc/generated/commands";

type Listener = (payload: unknown) => void;

// A shell whose peers connect once both descriptions are set and one
// candidate each way has been added, and deliver what one side sends to
// the other: through each connection's port when it offers ports, else
// through send and receive calls, whose answers can be held back to shuffle
// their timing.
class FakeShell implements NativePeerShell {
  constructor(readonly withPorts = false) {}
  ports = new Map<string, PeerPort>();
  closedPorts: string[] = [];
  /** Runs as both sides are about to open. */
  beforeOpen: (() => void) | null = null;
  listeners = new Map<string, Listener[]>();
  next = 1;
  remote = new Map<string, string>(); // peer → the peer whose description it holds
  candidates = new Map<string, string[]>();
  waiting = new Map<string, PeerIncoming[]>();
  receivers = new Map<string, (incoming: PeerIncoming) => void>();
  closed: string[] = [];
  sent: Array<{ peerId: string; kind: string; size: number }> = [];
  receiveDelay = 0;
  failSend = false;

  emit(event: string, payload: unknown) {
    for (const l of this.listeners.get(event) ?? []) l(payload);
  }
  async listen<E extends ShellEventName>(event: E, handler: ShellEventHandler<E>) {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), handler as Listener]);
    return async () => {};
  }
  async create() {
    return `peer-${this.next++}`;
  }
  async createOffer(peerId: string) {
    setTimeout(() =>
      this.emit("lan-peer-candidate", { peerId, candidate: `candidate:${peerId}`, sdpMid: "0", sdpMLineIndex: 0 }),
    );
    return `offer of ${peerId}`;
  }
  async createAnswer(peerId: string) {
    if (!this.remote.has(peerId)) throw "no remote offer";
    setTimeout(() =>
      this.emit("lan-peer-candidate", { peerId, candidate: `candidate:${peerId}`, sdpMid: "0", sdpMLineIndex: 0 }),
    );
    return `answer of ${peerId}`;
  }
  async setRemoteDescription(peerId: string, _type: string, sdp: string) {
    this.remote.set(peerId, sdp.split(" of ")[1]);
    this.maybeOpen(peerId);
  }
  async addIceCandidate(peerId: string, candidate: string, sdpMid: string, index: number) {
    this.candidates.set(peerId, [...(this.candidates.get(peerId) ?? []), `${candidate}|${sdpMid}|${index}`]);
    this.maybeOpen(peerId);
  }
  maybeOpen(peerId: string) {
    const other = this.remote.get(peerId);
    if (!other || this.remote.get(other) !== peerId) return;
    if (!this.candidates.get(peerId)?.length || !this.candidates.get(other)?.length) return;
    this.beforeOpen?.();
    for (const id of [other, peerId]) {
      this.emit("lan-peer-state", { peerId: id, state: "connected" });
      this.emit("lan-peer-open", { peerId: id });
    }
  }
  async send(peerId: string, data: Uint8Array, kind: "binary" | "text") {
    if (this.failSend) throw "the data channel is not open";
    this.sent.push({ peerId, kind, size: data.byteLength });
    const to = this.remote.get(peerId)!;
    this.deliver(to, kind === "text" ? { text: new TextDecoder().decode(data) } : data.slice().buffer);
  }
  async openPort(peerId: string): Promise<PeerPort | null> {
    if (!this.withPorts) return null;
    const port: PeerPort = {
      send: (data, kind) => {
        if (this.failSend) return false;
        this.sent.push({ peerId, kind, size: data.byteLength });
        const to = this.remote.get(peerId)!;
        this.deliver(to, kind === "text" ? { text: new TextDecoder().decode(data) } : data.slice().buffer);
        return true;
      },
      close: () => this.closedPorts.push(peerId),
      onincoming: null,
    };
    this.ports.set(peerId, port);
    return port;
  }
  deliver(peerId: string, incoming: PeerIncoming) {
    const port = this.ports.get(peerId);
    if (port) return port.onincoming?.(incoming);
    const receiver = this.receivers.get(peerId);
    this.receivers.delete(peerId);
    if (receiver) receiver(incoming);
    else this.waiting.set(peerId, [...(this.waiting.get(peerId) ?? []), incoming]);
  }
  async receive(peerId: string): Promise<PeerIncoming> {
    if (this.receivers.has(peerId)) throw "a receive call is already waiting";
    const incoming = await new Promise<PeerIncoming>((resolve) => {
      const queue = this.waiting.get(peerId) ?? [];
      if (queue.length) resolve(queue.shift()!);
      else this.receivers.set(peerId, resolve);
    });
    if (this.receiveDelay) await new Promise((r) => setTimeout(r, this.receiveDelay));
    return incoming;
  }
  async close(peerId: string) {
    this.closed.push(peerId);
  }
}

/** Waits for what the shell's timers bring, with room for a loaded machine. */
const arrival = (check: () => void) => vi.waitFor(check, { timeout: 20_000, interval: 2 });

// The standard sequence, exactly as code written for RTCPeerConnection runs it.
async function connect(shell: FakeShell) {
  const a = new NativePeerConnection({ iceServers: [], shell });
  const b = new NativePeerConnection({ iceServers: [], shell });
  a.onicecandidate = (e) => void (e.candidate && b.addIceCandidate(JSON.parse(JSON.stringify(e.candidate))));
  b.onicecandidate = (e) => void (e.candidate && a.addIceCandidate(e.candidate.toJSON()));
  const channelA = a.createDataChannel("velmio-lan-v1", { ordered: true });
  let channelB: NativeDataChannel | undefined;
  const log: string[] = [];
  b.ondatachannel = (e) => {
    channelB = e.channel;
    e.channel.onopen = () => log.push("b open");
  };
  channelA.onopen = () => log.push("a open");
  const offer = await a.createOffer();
  await a.setLocalDescription(offer);
  await b.setRemoteDescription(offer);
  const answer = await b.createAnswer();
  await b.setLocalDescription(answer);
  await a.setRemoteDescription(answer);
  await arrival(() => expect(log).toHaveLength(2));
  return { a, b, channelA, channelB: channelB!, log };
}

function received(channel: NativeDataChannel): Array<string | ArrayBuffer> {
  const out: Array<string | ArrayBuffer> = [];
  channel.onmessage = (e) => out.push(e.data as string | ArrayBuffer);
  return out;
}

describe.each([
  ["through send and receive calls", false],
  ["through the connections' ports", true],
])("NativePeerConnection %s", (_, withPorts) => {
  it("connects through offer, answer and candidates and opens the channel on both sides", async () => {
    const shell = new FakeShell(withPorts);
    const { a, b, channelA, channelB, log } = await connect(shell);
    expect(log.sort()).toEqual(["a open", "b open"]);
    expect([channelA.readyState, channelB.readyState, channelB.label]).toEqual(["open", "open", "velmio-lan-v1"]);
    expect([a.connectionState, b.connectionState]).toEqual(["connected", "connected"]);
    expect(a.localDescription).toEqual({ type: "offer", sdp: "offer of peer-1" });
    expect(b.remoteDescription).toEqual({ type: "offer", sdp: "offer of peer-1" });
    // Candidates travel in the standard JSON form and arrive whole.
    expect(shell.candidates.get("peer-2")).toEqual(["candidate:peer-1|0|0"]);
    expect(new NativeIceCandidate({ candidate: "candidate:x", sdpMid: "0", sdpMLineIndex: 0 }).toJSON()).toEqual({
      candidate: "candidate:x",
      sdpMid: "0",
      sdpMLineIndex: 0,
    });
  });

  it("delivers binary and text in the order sent, even when receiving is slow", async () => {
    const shell = new FakeShell(withPorts);
    const { channelA, channelB } = await connect(shell);
    const atB = received(channelB);
    const atA = received(channelA);
    shell.receiveDelay = 15;
    const chunk = new Uint8Array(65536).map((_, i) => i & 0xff);
    channelA.send(chunk);
    channelA.send('{"type":"end","hash":"00"}');
    channelA.send(chunk.subarray(1, 4));
    channelB.send('{"type":"ack","bytes":65536}');
    await arrival(() => expect([atB.length, atA.length]).toEqual([3, 1]));
    // Compared whole, not element by element: a deep comparison of 64 KiB takes seconds on a loaded machine.
    expect(Buffer.from(atB[0] as ArrayBuffer).equals(chunk)).toBe(true);
    expect(atB[1]).toBe('{"type":"end","hash":"00"}');
    expect(Array.from(new Uint8Array(atB[2] as ArrayBuffer))).toEqual([1, 2, 3]);
    expect(atA).toEqual(['{"type":"ack","bytes":65536}']);
    expect(shell.sent.filter((s) => s.peerId === "peer-1").map((s) => [s.kind, s.size])).toEqual([
      ["binary", 65536],
      ["text", 26],
      ["binary", 3],
    ]);
    expect(channelA.bufferedAmount).toBe(0);
  });

  it("refuses what the native channel cannot carry", async () => {
    const shell = new FakeShell(withPorts);
    expect(() => new NativePeerConnection({ iceServers: [{ urls: "stun:stun.example.org" }], shell })).toThrow(
      TypeError,
    );
    const lone = new NativePeerConnection({ shell });
    expect(() => lone.createDataChannel("other")).toThrow(TypeError);
    expect(() => lone.createDataChannel("velmio-lan-v1", { ordered: false })).toThrow(TypeError);
    const early = lone.createDataChannel("velmio-lan-v1");
    expect(() => early.send("x")).toThrow(/not open/);
    lone.close();

    const { channelA } = await connect(shell);
    expect(() => channelA.send(new Uint8Array(65537))).toThrow(TypeError);
    expect(() => channelA.send(new Uint8Array(65536))).not.toThrow();
  });

  it("ends the channel on a remote close, on a failed send and on close(), once each", async () => {
    const shell = new FakeShell(withPorts);
    const first = await connect(shell);
    let closesB = 0;
    first.channelB.onclose = () => closesB++;
    const atB = received(first.channelB);
    first.channelA.send("last");
    shell.deliver("peer-2", { closed: true });
    await arrival(() => expect(first.channelB.readyState).toBe("closed"));
    // The close comes after what arrived before it.
    expect([atB, first.channelB.readyState, closesB]).toEqual([["last"], "closed", 1]);

    let errors = 0;
    first.channelA.onerror = () => errors++;
    shell.failSend = true;
    first.channelA.send("x");
    await arrival(() => expect(first.channelA.readyState).toBe("closed"));
    expect([errors, first.channelA.readyState]).toEqual([1, "closed"]);
    shell.failSend = false;

    // A send the shell had taken and then could not hand over: reported after what arrived
    // before it, as one error and one close.
    const taken = await connect(shell);
    const events: string[] = [];
    taken.channelA.onmessage = (event) => events.push(`message ${String(event.data)}`);
    taken.channelA.onerror = () => events.push("error");
    taken.channelA.onclose = () => events.push("close");
    shell.deliver("peer-3", { text: "before" });
    shell.deliver("peer-3", { error: "the data channel is not open" });
    await arrival(() => expect(taken.channelA.readyState).toBe("closed"));
    expect(events).toEqual(["message before", "error", "close"]);

    const second = await connect(shell);
    let closesA = 0;
    let stateChanges = 0;
    second.channelA.onclose = () => closesA++;
    second.a.onconnectionstatechange = () => stateChanges++;
    second.a.close();
    await arrival(() => expect(shell.closed).toHaveLength(1));
    expect(shell.closed).toEqual(["peer-5"]);
    expect(shell.closedPorts).toEqual(withPorts ? ["peer-5"] : []);
    expect([second.channelA.readyState, closesA, second.a.connectionState]).toEqual(["closed", 1, "closed"]);
    // A closed connection hears nothing more from the shell.
    shell.emit("lan-peer-state", { peerId: "peer-5", state: "failed" });
    expect(stateChanges).toBe(0);
  });
});

describe("NativePeerConnection through its port", () => {
  it("holds what arrives before its channel opens and hands it over after the open", async () => {
    const shell = new FakeShell(true);
    const seen: Array<string | number> = [];
    // The other side's first messages can overtake the open event on their own way.
    shell.beforeOpen = () => {
      shell.deliver("peer-2", { text: "early" });
      shell.deliver("peer-2", new Uint8Array([7]).buffer);
    };
    const a = new NativePeerConnection({ shell });
    const b = new NativePeerConnection({ shell });
    a.onicecandidate = (e) => void (e.candidate && b.addIceCandidate(e.candidate.toJSON()));
    b.onicecandidate = (e) => void (e.candidate && a.addIceCandidate(e.candidate.toJSON()));
    b.ondatachannel = (e) => {
      e.channel.onopen = () => seen.push("open");
      e.channel.onmessage = (m) => seen.push(typeof m.data === "string" ? m.data : new Uint8Array(m.data)[0]);
    };
    a.createDataChannel("velmio-lan-v1");
    await b.setRemoteDescription(await a.createOffer());
    await a.setRemoteDescription(await b.createAnswer());
    await arrival(() => expect(seen).toEqual(["open", "early", 7]));
  });

  it("hands a message over only once the promise steps of the one before it have run", async () => {
    const shell = new FakeShell(true);
    const { channelB } = await connect(shell);
    let busy = false;
    const seen: string[] = [];
    channelB.onmessage = (m) =>
      void (async () => {
        seen.push(`${busy ? "overlapping " : ""}${String(m.data)}`);
        busy = true;
        await Promise.resolve();
        busy = false;
      })();
    // Back to back, as the port may bring them before the page's thread has taken a step.
    shell.deliver("peer-2", { text: "one" });
    shell.deliver("peer-2", { text: "two" });
    await arrival(() => expect(seen).toEqual(["one", "two"]));
  });
});
