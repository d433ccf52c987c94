// A peer connection and data channel shaped like the standard RTCPeerConnection
// and RTCDataChannel, backed by the shell's native peer connections (this web
// engine has none). Code written against the standard interface runs on it
// unchanged; only what the LAN transfer uses is offered.
import { hasPorts, invoke, invokeBytes, listen, openPort, type IpcPort, type ShellEventHandler } from "../ipc/client";
import type { ShellEventName } from "../ipc/generated/commands";

/** The largest message one send may carry. */
const MAX_MESSAGE_BYTES = 65536;
const CHANNEL_LABEL = "velmio-lan-v1";

export type PeerConnectionState = "new" | "connecting" | "connected" | "disconnected" | "failed" | "closed";
export type DataChannelState = "connecting" | "open" | "closing" | "closed";

export interface IceCandidateInit {
  candidate?: string;
  sdpMid?: string | null;
  sdpMLineIndex?: number | null;
}
export interface SessionDescriptionInit {
  type: "offer" | "answer";
  sdp: string;
}

interface CandidatePayload {
  peerId: string;
  candidate: string;
  sdpMid: string;
  sdpMLineIndex: number;
}
/**
 * What a channel received, as the shell answers a receive call: binary, text, the channel's close,
 * or the failure of a message the shell had taken (its send call had already been answered).
 */
export type PeerIncoming = ArrayBuffer | { text: string } | { closed: true } | { error: string };
interface PeerPayload {
  peerId: string;
  state?: PeerConnectionState;
}

/**
 * A connection's port: the page's messages leave through it at once, and what the channel receives
 * comes to it as it arrives, without a call for each.
 */
export interface PeerPort {
  /** Hands one message to the shell after those before it; false when it cannot go. */
  send(data: Uint8Array, kind: "binary" | "text"): boolean;
  close(): void;
  /** What the channel receives, in order, then its close or why a sent message could not go. */
  onincoming: ((incoming: PeerIncoming) => void) | null;
}

/** What the adapter needs of the shell; the default goes through the IPC client. */
export interface NativePeerShell {
  create(): Promise<string>;
  createOffer(peerId: string): Promise<string>;
  createAnswer(peerId: string): Promise<string>;
  setRemoteDescription(peerId: string, type: string, sdp: string): Promise<void>;
  addIceCandidate(peerId: string, candidate: string, sdpMid: string, sdpMLineIndex: number): Promise<void>;
  send(peerId: string, data: Uint8Array, kind: "binary" | "text"): Promise<void>;
  /** The next message the channel received (or its close), as soon as there is one. */
  receive(peerId: string): Promise<PeerIncoming>;
  /** The connection's port, or null where the page has none (then send and receive serve). */
  openPort?(peerId: string): Promise<PeerPort | null>;
  close(peerId: string): Promise<void>;
  listen<E extends ShellEventName>(event: E, handler: ShellEventHandler<E>): Promise<() => Promise<void>>;
}

const ipcPeerShell: NativePeerShell = {
  create: () => invoke("lan_peer_create"),
  createOffer: (peerId) => invoke("lan_peer_create_offer", { peerId }),
  createAnswer: (peerId) => invoke("lan_peer_create_answer", { peerId }),
  setRemoteDescription: async (peerId, type, sdp) => {
    await invoke("lan_peer_set_remote_description", { peerId, type, sdp });
  },
  addIceCandidate: async (peerId, candidate, sdpMid, sdpMLineIndex) => {
    await invoke("lan_peer_add_ice_candidate", { peerId, candidate, sdpMid, sdpMLineIndex });
  },
  send: async (peerId, data, kind) => {
    await invokeBytes("lan_peer_send", data, { "x-velmio-peer": peerId, "x-velmio-kind": kind });
  },
  receive: (peerId) => invoke("lan_peer_receive", { peerId }),
  openPort: async (peerId) => (hasPorts() ? peerPort(await openPort("lan_peer_port", { peerId })) : null),
  close: async (peerId) => {
    await invoke("lan_peer_close", { peerId });
  },
  listen,
};

// The tags of a connection's port messages: sent and received messages, the channel's close and a
// failed send's reason.
const BINARY = 0x62;
const TEXT = 0x74;
const CLOSED = 0x63;
const ERROR = 0x65;

function peerPort(port: IpcPort): PeerPort {
  const decoder = new TextDecoder();
  const peer: PeerPort = {
    send: (data, kind) => port.send(kind === "binary" ? BINARY : TEXT, data),
    close: () => port.close(),
    onincoming: null,
  };
  port.onmessage = (tag, data) => {
    const incoming: PeerIncoming =
      tag === BINARY
        ? data
        : tag === TEXT
          ? { text: decoder.decode(data) }
          : tag === ERROR
            ? { error: decoder.decode(data) }
            : { closed: true };
    if (tag === BINARY || tag === TEXT || tag === ERROR || tag === CLOSED) peer.onincoming?.(incoming);
  };
  port.onclose = () => peer.onincoming?.({ closed: true });
  return peer;
}

/** One ICE candidate; `toJSON()` gives the standard JSON form. */
export class NativeIceCandidate {
  readonly candidate: string;
  readonly sdpMid: string | null;
  readonly sdpMLineIndex: number | null;
  constructor(init: IceCandidateInit) {
    this.candidate = init.candidate ?? "";
    this.sdpMid = init.sdpMid ?? null;
    this.sdpMLineIndex = init.sdpMLineIndex ?? null;
  }
  toJSON(): IceCandidateInit {
    return { candidate: this.candidate, sdpMid: this.sdpMid, sdpMLineIndex: this.sdpMLineIndex };
  }
}

type Handler<E> = ((event: E) => void) | null;

export class NativeDataChannel extends EventTarget {
  readonly label: string;
  readonly ordered = true;
  binaryType = "arraybuffer" as const;
  readyState: DataChannelState = "connecting";
  /** Bytes handed to send() that the shell has not taken yet. */
  bufferedAmount = 0;
  onopen: Handler<Event> = null;
  onmessage: Handler<MessageEvent> = null;
  onclose: Handler<Event> = null;
  onerror: Handler<Event> = null;
  private sending: Promise<void> | null = null;

  constructor(
    private readonly peer: NativePeerConnection,
    label: string,
  ) {
    super();
    this.label = label;
  }

  send(data: string | ArrayBuffer | ArrayBufferView): void {
    if (this.readyState !== "open") throw new DOMException("the data channel is not open", "InvalidStateError");
    const kind = typeof data === "string" ? "text" : "binary";
    const port = this.peer.sendPort();
    if (port) {
      // The port takes the bytes before this returns: a view of the caller's buffer will do.
      const view =
        typeof data === "string"
          ? new TextEncoder().encode(data)
          : data instanceof ArrayBuffer
            ? new Uint8Array(data)
            : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      if (view.byteLength > MAX_MESSAGE_BYTES)
        throw new TypeError(`a message holds at most ${MAX_MESSAGE_BYTES} bytes`);
      // A message that cannot go ends the channel, after the caller's step, as a failed send would.
      if (!port.send(view, kind)) queueMicrotask(() => this.failed());
      return;
    }
    const bytes =
      typeof data === "string"
        ? new TextEncoder().encode(data)
        : data instanceof ArrayBuffer
          ? new Uint8Array(data.slice(0))
          : new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
    if (bytes.byteLength > MAX_MESSAGE_BYTES) throw new TypeError(`a message holds at most ${MAX_MESSAGE_BYTES} bytes`);
    this.bufferedAmount += bytes.byteLength;
    const send = async () => {
      try {
        await this.peer.shellSend(bytes, kind);
      } catch {
        this.failed();
      } finally {
        this.bufferedAmount -= bytes.byteLength;
      }
    };
    // One send at a time, so that messages leave in the order given; with none in flight
    // the message leaves now, before the caller's next step (a stop-and-wait sender hashes
    // the chunk while it travels).
    const sent = this.sending ? this.sending.then(send) : send();
    const tail = sent.then(() => {
      if (this.sending === tail) this.sending = null;
    });
    this.sending = tail;
  }

  close(): void {
    if (this.readyState === "closed" || this.readyState === "closing") return;
    this.readyState = "closing";
    this.peer.close();
  }

  /** @internal */
  opened(): void {
    if (this.readyState !== "connecting") return;
    this.readyState = "open";
    this.fire("open", new Event("open"));
  }
  /** @internal */
  closed(): void {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    this.fire("close", new Event("close"));
  }
  /** @internal A message the shell had taken did not go: the channel is over. */
  failed(): void {
    if (this.readyState === "closed") return;
    this.fire("error", new Event("error"));
    this.closed();
  }
  /** @internal */
  received(data: string | ArrayBuffer): void {
    if (this.readyState !== "open") return;
    this.fire("message", new MessageEvent("message", { data }));
  }

  private fire<E extends Event>(name: "open" | "message" | "close" | "error", event: E): void {
    const handler = this[`on${name}`] as Handler<E>;
    handler?.call(this, event);
    this.dispatchEvent(event);
  }
}

export interface NativePeerOptions {
  /** Accepted for the standard's shape; only an empty list is allowed (no STUN or TURN). */
  iceServers?: unknown[];
  shell?: NativePeerShell;
}

// Shell events name the connection; one listener per event serves them all.
const peers = new Map<string, NativePeerConnection>();
const listening = new Map<NativePeerShell, Promise<void>>();

function listenOnce(shell: NativePeerShell): Promise<void> {
  let ready = listening.get(shell);
  if (!ready) {
    const route =
      <T extends { peerId: string }>(fn: (peer: NativePeerConnection, payload: T) => void) =>
      (payload: unknown) => {
        const p = payload as T;
        const peer = peers.get(p?.peerId);
        if (peer) fn(peer, p);
      };
    ready = Promise.all([
      shell.listen(
        "lan-peer-candidate",
        route<CandidatePayload>((peer, p) => peer.localCandidate(p)),
      ),
      shell.listen(
        "lan-peer-state",
        route<PeerPayload>((peer, p) => peer.stateChanged(p.state ?? "failed")),
      ),
      shell.listen(
        "lan-peer-open",
        route<PeerPayload>((peer) => peer.channelOpened()),
      ),
    ]).then(() => undefined);
    ready.catch(() => listening.delete(shell));
    listening.set(shell, ready);
  }
  return ready;
}

export class NativePeerConnection extends EventTarget {
  connectionState: PeerConnectionState = "new";
  localDescription: SessionDescriptionInit | null = null;
  remoteDescription: SessionDescriptionInit | null = null;
  onicecandidate: Handler<Event & { candidate: NativeIceCandidate | null }> = null;
  onconnectionstatechange: Handler<Event> = null;
  ondatachannel: Handler<Event & { channel: NativeDataChannel }> = null;
  private readonly shell: NativePeerShell;
  private readonly id: Promise<string>;
  private peerId: string | null = null;
  private channel: NativeDataChannel | null = null;
  private isClosed = false;
  private receiving = false;
  /** The connection's port once it has settled: null where there is none. */
  private readonly portReady: Promise<PeerPort | null>;
  private port: PeerPort | null = null;
  private openSeen = false;
  /** What the port brought that has not gone to the channel yet. */
  private early: PeerIncoming[] = [];
  /** A message went to the channel and the promise steps it started have not all run yet. */
  private settling = false;

  constructor(options: NativePeerOptions = {}) {
    super();
    if (options.iceServers && options.iceServers.length > 0)
      throw new TypeError("ICE servers are not supported: only direct paths on the local network");
    this.shell = options.shell ?? ipcPeerShell;
    this.id = listenOnce(this.shell)
      .then(() => this.shell.create())
      .then((id) => {
        this.peerId = id;
        if (this.isClosed) void this.shell.close(id).catch(() => {});
        else peers.set(id, this);
        return id;
      });
    this.id.catch(() => this.stateChanged("failed"));
    this.portReady = this.id.then(
      async (id) => {
        const port = (await this.shell.openPort?.(id).catch(() => null)) ?? null;
        if (port && this.isClosed) port.close();
        if (!port || this.isClosed) return null;
        port.onincoming = (incoming) => this.incoming(incoming);
        return port;
      },
      () => null,
    );
  }

  createDataChannel(label: string, options: { ordered?: boolean } = {}): NativeDataChannel {
    if (this.isClosed) throw new DOMException("the connection is closed", "InvalidStateError");
    if (label !== CHANNEL_LABEL || options.ordered === false || this.channel)
      throw new TypeError(`only one ordered channel "${CHANNEL_LABEL}" is supported`);
    this.channel = new NativeDataChannel(this, label);
    return this.channel;
  }

  async createOffer(): Promise<SessionDescriptionInit> {
    return { type: "offer", sdp: await this.shell.createOffer(await this.id) };
  }

  async createAnswer(): Promise<SessionDescriptionInit> {
    return { type: "answer", sdp: await this.shell.createAnswer(await this.id) };
  }

  /** The shell sets its offer or answer as the local description when it makes it. */
  async setLocalDescription(description: SessionDescriptionInit): Promise<void> {
    await this.id;
    this.localDescription = { type: description.type, sdp: description.sdp };
  }

  async setRemoteDescription(description: SessionDescriptionInit): Promise<void> {
    await this.shell.setRemoteDescription(await this.id, description.type, description.sdp);
    this.remoteDescription = { type: description.type, sdp: description.sdp };
  }

  async addIceCandidate(init?: IceCandidateInit | null): Promise<void> {
    if (!init?.candidate) return; // end of candidates
    await this.shell.addIceCandidate(await this.id, init.candidate, init.sdpMid ?? "", init.sdpMLineIndex ?? 0);
  }

  close(): void {
    if (this.isClosed) return;
    this.isClosed = true;
    this.connectionState = "closed";
    this.port?.close();
    this.port = null;
    if (this.peerId !== null) {
      peers.delete(this.peerId);
      void this.shell.close(this.peerId).catch(() => {});
    }
    const channel = this.channel;
    if (channel) queueMicrotask(() => channel.closed());
  }

  /** @internal The port sends go through, once the channel is open on it. */
  sendPort(): PeerPort | null {
    return this.port;
  }

  /** @internal */
  shellSend(bytes: Uint8Array, kind: "binary" | "text"): Promise<void> {
    if (this.peerId !== null) return this.shell.send(this.peerId, bytes, kind);
    return this.id.then((id) => this.shell.send(id, bytes, kind));
  }

  /** @internal */
  localCandidate(p: CandidatePayload): void {
    const event = Object.assign(new Event("icecandidate"), {
      candidate: new NativeIceCandidate({
        candidate: p.candidate,
        sdpMid: p.sdpMid || null,
        sdpMLineIndex: p.sdpMLineIndex,
      }),
    });
    this.onicecandidate?.call(this, event);
    this.dispatchEvent(event);
  }

  /** @internal */
  stateChanged(state: PeerConnectionState): void {
    if (this.isClosed || state === this.connectionState) return;
    this.connectionState = state;
    const event = new Event("connectionstatechange");
    this.onconnectionstatechange?.call(this, event);
    this.dispatchEvent(event);
  }

  /** @internal */
  channelOpened(): void {
    if (this.openSeen) return;
    this.openSeen = true;
    // The channel opens here once the port has settled, so that every message takes one way.
    void this.portReady.then((port) => {
      if (this.isClosed) return;
      if (!this.channel) {
        // The answerer: the channel the other side made has arrived.
        this.channel = new NativeDataChannel(this, CHANNEL_LABEL);
        const event = Object.assign(new Event("datachannel"), { channel: this.channel });
        this.ondatachannel?.call(this, event);
        this.dispatchEvent(event);
      }
      const channel = this.channel;
      this.port = port;
      channel.opened();
      if (port) {
        this.release(channel);
      } else if (!this.receiving && this.peerId !== null) {
        this.receiving = true;
        void this.receive(this.peerId, channel);
      }
    });
  }

  /**
   * What the port brought: to the channel once it is open here, held until then. The port hands
   * each message over as it arrives, outside any task of the page, and the promise steps a message
   * starts may not have run by the time the next one comes; so the next one waits until they have
   * (a step queued after them marks it), as an event handler's steps run before the next event's.
   */
  private incoming(incoming: PeerIncoming): void {
    if (this.isClosed) return;
    this.early.push(incoming);
    if (this.port && this.channel && !this.settling) this.release(this.channel);
  }

  private release(channel: NativeDataChannel): void {
    const next = this.early.shift();
    if (next === undefined) return;
    this.deliver(channel, next);
    this.settling = true;
    void Promise.resolve().then(() => {
      this.settling = false;
      if (!this.isClosed) this.release(channel);
    });
  }

  private deliver(channel: NativeDataChannel, incoming: PeerIncoming): void {
    if (incoming instanceof ArrayBuffer) channel.received(incoming);
    else if ("text" in incoming) channel.received(incoming.text);
    else if ("error" in incoming) channel.failed();
    else channel.closed();
  }

  // One receive call at a time, each answered with the next message, so they arrive in order
  // and the channel's close comes after the last of them.
  private async receive(id: string, channel: NativeDataChannel): Promise<void> {
    while (!this.isClosed) {
      let incoming: PeerIncoming;
      try {
        incoming = await this.shell.receive(id);
      } catch {
        incoming = { closed: true };
      }
      if (this.isClosed) return;
      this.deliver(channel, incoming);
      if (!(incoming instanceof ArrayBuffer) && !("text" in incoming)) return;
    }
  }
}
