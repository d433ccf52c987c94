// The LAN transfer engine: moves one file at a time per transfer straight to
// another device over a WebRTC data channel, signalled through the chat
// socket. Written against the standard RTCPeerConnection interface; the
// connection factory, the storage and the download are injected, so the same
// module runs in a browser with its own peer connections and in the desktop
// shell with the native adapter.
//
// How a transfer runs
//
// Each transfer has its own peer connection and one ordered data channel.
// The signals that set it up ("offer", "answer", "candidate", "reject",
// "cancel") and this device's "presence" go over the chat socket in the
// `lanConversationId` conversation; the server relays them and names the
// sending device. The file itself never goes through the server: a
// connection that cannot be made directly fails the transfer.
//
// A record's status moves 等待接收 (offered, not yet taken) → 连接中 (the
// receiver took it; the sender has its answer) → 传输中 (bytes acknowledged)
// → 已完成; before 已完成 it can also end as 已取消 (either side cancelled) or
// 失败 (an error, a time-out, a refused offer, the socket gone).
//
// Sender. `sendLanFile` first waits while an offer of its own to that device
// is still unanswered, as a receiver takes one at a time from each device.
// Then it opens the connection with its data channel and signals the offer:
// the session description with the file's name, size and type. Once the
// channel opens, `pump` reads the file a window at a time and sends it a
// chunk at a time, each chunk only once the one before has been
// acknowledged, hashing every chunk (BLAKE3); after the last, an "end"
// message carries the hash. The receiver's "complete" is answered with
// "closed" and ends the transfer.
//
// Receiver. An offer whose name (cleaned as the file store would take it) and
// size are within bounds becomes a record with `accept`; when this device
// runs `lanMaxActive` transfers already or holds an untaken offer from that
// device, it signals "reject" instead, unseen. Accepting checks the free
// space, creates the part file in the origin-private store (named by time and
// transfer id), and signals the answer. Each chunk is checked against the
// offer, acknowledged with the bytes received so far, hashed, and gathered
// into batches for the file with one write in flight; a message that comes
// while the one before is still being handled breaks the one-chunk-at-a-time
// rule and fails the transfer. On "end" size and hash must match: the file is closed, offered
// for saving (`save`), and "complete" goes back.
//
// Every step arms the transfer's timer again (`arm`): long for an offer to be
// taken, shorter for each later step, short once the connection reports
// "disconnected" or the file is complete. When it runs out an unfinished
// transfer fails and the other side is told "cancel", as it is after any
// failure (`fail`) or cancel on this side. `finish` ends a transfer:
// closes its connection, aborts and deletes an unfinished part file, and
// drops a record that was never taken, so that a peer cannot pile up records
// by offering. A received file that is complete ends as 已完成 whatever ends
// its transfer.
//
// Signals are taken only while this device is visible; hiding it cancels
// every transfer, and losing the socket fails the unfinished ones.
// `resetLanEngine` (when the chat stops, as on signing out) removes every
// record and its file, and `sweepLanStorage` deletes the stored files older
// than a day that no record knows.
import { blake3 } from "@noble/hashes/blake3.js";
import { closeQuietly, detachHandlers } from "../detach";
import { randomUuid } from "../ids";
import type { WebRtcSignalEvent } from "../socket";
import { cleanFileName } from "../text";

const lanChunkSize = 65_536;
/** How much of a file the sender reads at once (16 chunks). */
const lanReadWindow = 16 * lanChunkSize;
/**
 * How much the receiver gathers before it hands the bytes to the file (4 chunks): each write
 * to the origin-private file costs milliseconds of the page's thread whatever its length.
 */
const lanWriteBatch = 4 * lanChunkSize;
const lanMaxActive = 4;
const lanMaxNameLength = 255;
export const lanMaxFileSize = 1_099_511_627_776;
const lanMaxQueuedCandidates = 128;
const lanFreeSpaceFactor = 1.05;
const lanStaleEntryMs = 86_400_000;
const lanConversationId = "lan-v1";
const lanChannelLabel = "velmio-lan-v1";
const lanDirectoryName = "velmio-lan";

export type LanStatus = "等待接收" | "连接中" | "传输中" | "已完成" | "已取消" | "失败";

export interface LanTransfer {
  id: string;
  deviceId: string;
  filename: string;
  mime: string;
  size: number;
  transferred: number;
  speed: number;
  outgoing: boolean;
  status: LanStatus;
  error?: string;
  accept?: () => void;
  save?: () => void;
}

/** A signal as the socket hands it over. */
export type LanSignal = WebRtcSignalEvent;

/** What the engine needs of the socket client. */
export interface LanSocket {
  webRtcSignal(signal: Omit<LanSignal, "senderDeviceId">): void;
}

// The parts of the standard peer connection and data channel the engine uses.
export interface LanDataChannel {
  binaryType: string;
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(data: string | Uint8Array<ArrayBuffer>): void;
  close(): void;
}
export interface LanDescription {
  type: "offer" | "answer";
  sdp: string;
}
export interface LanPeerConnection {
  readonly connectionState: string;
  onicecandidate: ((event: { candidate: { toJSON(): unknown } | null }) => void) | null;
  onconnectionstatechange: ((event: unknown) => void) | null;
  ondatachannel: ((event: { channel: LanDataChannel }) => void) | null;
  createDataChannel(label: string, options: { ordered: boolean }): LanDataChannel;
  createOffer(): Promise<LanDescription>;
  createAnswer(): Promise<LanDescription>;
  setLocalDescription(description: LanDescription): Promise<void>;
  setRemoteDescription(description: LanDescription): Promise<void>;
  addIceCandidate(candidate: unknown): Promise<void>;
  close(): void;
}

// The parts of the origin-private file system the engine uses.
export interface LanWritable {
  write(data: Uint8Array<ArrayBuffer>): Promise<void>;
  close(): Promise<void>;
  abort(): Promise<void>;
}
export interface LanFileHandle {
  createWritable(): Promise<LanWritable>;
  getFile(): Promise<File>;
}
export interface LanDirectory {
  getDirectoryHandle(name: string, options?: { create?: boolean }): Promise<LanDirectory>;
  getFileHandle(name: string, options?: { create?: boolean }): Promise<LanFileHandle>;
  removeEntry(name: string): Promise<void>;
  keys(): AsyncIterable<string>;
}

export interface LanEngineDeps {
  /** Makes a peer connection, or null when this engine has none. */
  createPeerConnection: ((config: { iceServers: never[] }) => LanPeerConnection) | null;
  /** The root of the origin-private file system, or null when there is none. */
  storageRoot: (() => Promise<LanDirectory>) | null;
  estimate: () => Promise<{ quota?: number; usage?: number }>;
  /** Offers a received file for saving under its name. */
  download: (file: Blob, name: string) => void;
  now: () => number;
  monotonic: () => number;
  randomUuid: () => string;
}

const GENERAL_FAILURE = "传输或文件写入失败，请检查连接和剩余存储空间";
const TIMEOUT_TEXT = "等待超时，请检查设备是否在前台、网络隔离或防火墙设置";
const REFUSED_TEXT = "对方设备暂时无法接收此文件，请稍后重新发送";
const exportRevokeMs = 60_000;

interface Offer {
  name: string;
  size: number;
  mime: string;
}

interface PeerState {
  pc: LanPeerConnection;
  offer: Offer;
  remoteQueue: unknown[];
  localQueue: unknown[];
  ready: boolean;
  remoteSet: boolean;
  hasher: ReturnType<typeof blake3.create>;
  start: number;
  timer: ReturnType<typeof setTimeout> | null;
  channel: LanDataChannel | null;
  received: number;
  expectedAck: number;
  releaseAck: (() => void) | null;
  offeredSdp: string;
  busy: boolean;
  complete: boolean;
  dir: LanDirectory | null;
  entryName: string;
  file: LanFileHandle | null;
  writable: LanWritable | null;
  /** The receiver's write in flight (settled: a failed write has failed the transfer). */
  writing: Promise<void>;
  /** Received chunks not yet handed to the file, at most one batch. */
  gathered: Uint8Array<ArrayBuffer>[];
  gatheredBytes: number;
}

const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
const hasChinese = (text: string) => /[\u3400-\u9fff]/u.test(text);
const messageOf = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : "");

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}
const field = (value: unknown, key: string): unknown =>
  value && typeof value === "object" ? (value as Record<string, unknown>)[key] : undefined;

export class LanEngine {
  private readonly records = new Map<string, LanTransfer>();
  private snapshot: LanTransfer[] = [];
  private readonly peers = new Map<string, PeerState>();
  private readonly entryNames = new Map<string, string>();
  private readonly listeners = new Set<() => void>();
  private socket: LanSocket | null = null;
  private visible = false;

  constructor(private deps: LanEngineDeps) {}

  /** Replaces some of the engine's platform facilities (the desktop gives its own peer connections). */
  configure(deps: Partial<LanEngineDeps>): void {
    this.deps = { ...this.deps, ...deps };
  }

  /** The web view offers peer connections and the origin-private file system. */
  supported(): boolean {
    return this.deps.createPeerConnection !== null && this.deps.storageRoot !== null;
  }

  // --- the store ------------------------------------------------------------

  getLanTransfers = (): LanTransfer[] => this.snapshot;

  subscribeLanTransfers = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private changed(): void {
    this.snapshot = [...this.records.values()];
    for (const listener of [...this.listeners]) listener();
  }

  private update(id: string, patch: Partial<LanTransfer>, drop: Array<keyof LanTransfer> = []): void {
    const record = this.records.get(id);
    if (!record) return;
    const next: LanTransfer = { ...record, ...patch };
    for (const key of drop) delete next[key];
    this.records.set(id, next);
    this.changed();
  }

  private active(id: string, state: PeerState): boolean {
    return this.peers.get(id) === state;
  }

  // --- internal steps -------------------------------------------------------

  private signal(id: string, kind: string, payload: string): void {
    const record = this.records.get(id);
    if (!record || !this.socket) return;
    this.socket.webRtcSignal({
      conversationId: lanConversationId,
      targetDeviceId: record.deviceId,
      transferId: id,
      kind,
      payload,
    });
  }

  private arm(id: string, ms = 60_000): void {
    const state = this.peers.get(id);
    if (!state) return;
    if (state.timer !== null) clearTimeout(state.timer);
    state.timer = setTimeout(() => {
      if (!this.active(id, state)) return;
      if (state.complete) return this.finish(id, "已完成");
      this.signal(id, "cancel", "");
      this.finish(id, "失败", TIMEOUT_TEXT);
    }, ms);
  }

  private finish(id: string, status: LanStatus, error?: string): void {
    const state = this.peers.get(id);
    if (!state) return;
    this.peers.delete(id);
    if (state.timer !== null) clearTimeout(state.timer);
    state.timer = null;
    state.releaseAck?.();
    state.releaseAck = null;
    const { pc, channel } = state;
    pc.onicecandidate = null;
    pc.onconnectionstatechange = null;
    pc.ondatachannel = null;
    if (channel) detachHandlers(channel);
    closeQuietly(pc);
    if (status !== "已完成") {
      const { writable, dir, entryName } = state;
      void (async () => {
        await writable?.abort().catch(() => undefined);
        if (dir && entryName) await dir.removeEntry(entryName).catch(() => undefined);
      })();
    }
    // An offer that ends before this device took it (the peer's cancel, the user's refusal, its
    // time-out, hiding) leaves nothing behind: a peer cannot pile up records by offering.
    if (this.records.get(id)?.accept) {
      this.records.delete(id);
      return this.changed();
    }
    const patch: Partial<LanTransfer> = { status, speed: 0 };
    if (error !== undefined) patch.error = error;
    this.update(id, patch, error === undefined ? ["accept", "error"] : ["accept"]);
  }

  private fail(id: string, error: unknown): void {
    const state = this.peers.get(id);
    if (!state) return;
    if (state.complete) return this.finish(id, "已完成");
    this.signal(id, "cancel", "");
    const text = messageOf(error);
    this.finish(id, "失败", hasChinese(text) ? text : GENERAL_FAILURE);
  }

  private progress(id: string, state: PeerState, bytes: number): void {
    state.received = bytes;
    const seconds = Math.max(0.001, (this.deps.monotonic() - state.start) / 1000);
    this.update(id, { transferred: bytes, status: "传输中", speed: bytes / seconds });
    this.arm(id);
  }

  private open(id: string, deviceId: string, offer: Offer, outgoing: boolean): PeerState {
    const create = this.deps.createPeerConnection;
    if (this.peers.size >= lanMaxActive) throw new Error("最多同时进行四个传输任务");
    if (!create) throw new Error("当前环境不支持直传或流式存储，请使用 HTTPS 和新版浏览器。");
    const pc = create({ iceServers: [] });
    const state: PeerState = {
      pc,
      offer,
      remoteQueue: [],
      localQueue: [],
      ready: false,
      remoteSet: false,
      hasher: blake3.create({ dkLen: 32 }),
      start: this.deps.monotonic(),
      timer: null,
      channel: null,
      received: 0,
      expectedAck: 0,
      releaseAck: null,
      offeredSdp: "",
      busy: false,
      complete: false,
      dir: null,
      entryName: "",
      file: null,
      writable: null,
      writing: Promise.resolve(),
      gathered: [],
      gatheredBytes: 0,
    };
    this.peers.set(id, state);
    this.records.set(id, {
      id,
      deviceId,
      filename: offer.name,
      mime: offer.mime,
      size: offer.size,
      transferred: 0,
      speed: 0,
      outgoing,
      status: "等待接收",
    });
    this.changed();
    pc.onicecandidate = (event) => {
      if (!this.active(id, state) || !event.candidate) return;
      const candidate = event.candidate.toJSON();
      if (state.ready) this.signal(id, "candidate", JSON.stringify(candidate));
      else state.localQueue.push(candidate);
    };
    pc.onconnectionstatechange = () => {
      if (!this.active(id, state)) return;
      if (pc.connectionState === "failed") {
        this.finish(
          id,
          state.complete ? "已完成" : "失败",
          state.complete ? undefined : "无法直连，不会自动转为服务器中转",
        );
      } else if (pc.connectionState === "disconnected") {
        this.arm(id, 15_000);
      }
    };
    this.arm(id, 120_000);
    return state;
  }

  private markReady(id: string, state: PeerState): void {
    state.ready = true;
    for (const candidate of state.localQueue.splice(0)) this.signal(id, "candidate", JSON.stringify(candidate));
  }

  private async setRemote(state: PeerState, description: LanDescription): Promise<void> {
    await state.pc.setRemoteDescription(description);
    state.remoteSet = true;
    for (const candidate of state.remoteQueue.splice(0)) await state.pc.addIceCandidate(candidate);
  }

  // --- visibility and the socket ---------------------------------------------

  setLanVisible = (visible: boolean): void => {
    this.visible = visible;
    this.socket?.webRtcSignal({
      conversationId: lanConversationId,
      targetDeviceId: "",
      transferId: "",
      kind: "presence",
      payload: visible ? "visible" : "hidden",
    });
    if (!visible) for (const id of [...this.peers.keys()]) this.cancelLanTransfer(id);
  };

  attachLanSocket = (socket: LanSocket | null): void => {
    this.socket = socket;
    if (socket) return this.setLanVisible(this.visible);
    for (const [id, state] of [...this.peers]) {
      if (state.complete) this.finish(id, "已完成");
      else this.finish(id, "失败", "连接已断开，请重新发送");
    }
  };

  // --- sending --------------------------------------------------------------

  sendLanFile = async (file: File, targetDeviceId: string): Promise<void> => {
    if (!this.visible || !this.socket) throw new Error("请先开启设备可见并等待连接");
    if (file.size <= 0 || file.size > lanMaxFileSize) throw new Error("请选择不超过 1.10 TB 的非空文件");
    // One offer at a time waits for each device, as a receiver refuses a second one: the next
    // goes out once the previous is answered or ends.
    while (this.offerAwaitingAnswer(targetDeviceId)) {
      await new Promise<void>((resolve) => {
        const stop = this.subscribeLanTransfers(() => {
          stop();
          resolve();
        });
      });
    }
    if (!this.visible || !this.socket) throw new Error("请先开启设备可见并等待连接");
    const id = this.deps.randomUuid();
    const offer: Offer = { name: file.name, size: file.size, mime: file.type || "application/octet-stream" };
    const state = this.open(id, targetDeviceId, offer, true);
    try {
      const channel = state.pc.createDataChannel(lanChannelLabel, { ordered: true });
      channel.binaryType = "arraybuffer";
      state.channel = channel;
      channel.onerror = () => this.fail(id, new Error("直传连接异常"));
      channel.onopen = () => {
        void this.pump(id, state, file, channel).catch((error: unknown) => this.fail(id, error));
      };
      channel.onmessage = (event) => this.senderMessage(id, state, channel, event.data);
      const description = await state.pc.createOffer();
      await state.pc.setLocalDescription(description);
      if (!this.active(id, state)) return;
      this.signal(id, "offer", JSON.stringify({ sdp: description.sdp, offer }));
      this.markReady(id, state);
    } catch (error) {
      this.fail(id, error);
    }
  };

  private offerAwaitingAnswer(deviceId: string): boolean {
    return [...this.peers.keys()].some((id) => {
      const record = this.records.get(id);
      return record?.outgoing === true && record.deviceId === deviceId && record.status === "等待接收";
    });
  }

  /** Whether an offer from the device already waits for this device to take it. */
  private offerAwaitingConsent(deviceId: string): boolean {
    return [...this.peers.keys()].some((id) => {
      const record = this.records.get(id);
      return record?.outgoing === false && record.deviceId === deviceId && record.accept !== undefined;
    });
  }

  private async pump(id: string, state: PeerState, file: File, channel: LanDataChannel): Promise<void> {
    if (!this.active(id, state)) return;
    state.start = this.deps.monotonic();
    this.arm(id);
    const size = state.offer.size;
    // Each read of the file costs milliseconds whatever its length, so it is read a window at a
    // time and sent from memory one chunk at a time; the next window is read while this one goes.
    const read = (start: number) => {
      const bytes = file.slice(start, start + lanReadWindow).arrayBuffer();
      bytes.catch(() => undefined); // a failed read fails the transfer where it is awaited
      return bytes;
    };
    let window = new Uint8Array(0);
    let windowStart = 0;
    let next = read(0);
    for (let offset = 0; offset < size; offset += lanChunkSize) {
      if (!this.active(id, state)) return;
      if (offset >= windowStart + window.byteLength) {
        window = new Uint8Array(await next);
        windowStart = offset;
        next = read(offset + lanReadWindow);
      }
      if (!this.active(id, state)) return;
      const slice = window.subarray(offset - windowStart, offset - windowStart + lanChunkSize);
      state.expectedAck = offset + slice.byteLength;
      const acknowledged = new Promise<void>((resolve) => (state.releaseAck = resolve));
      channel.send(slice);
      // Hashed while the chunk travels and the receiver writes it.
      state.hasher.update(slice);
      await acknowledged;
    }
    if (this.active(id, state)) channel.send(JSON.stringify({ type: "end", hash: hex(state.hasher.digest()) }));
  }

  private senderMessage(id: string, state: PeerState, channel: LanDataChannel, data: unknown): void {
    if (!this.active(id, state)) return;
    const message = typeof data === "string" ? parseJson(data) : undefined;
    if (message === undefined) return this.fail(id, new Error("not a JSON message"));
    const type = field(message, "type");
    if (type === "ack") {
      const bytes = field(message, "bytes");
      if (!Number.isSafeInteger(bytes) || bytes !== state.expectedAck || bytes <= state.received) {
        return this.fail(id, new Error("接收进度无效"));
      }
      this.progress(id, state, bytes);
      const release = state.releaseAck;
      state.releaseAck = null;
      release?.();
      return;
    }
    if (type === "complete" && state.received === state.offer.size) {
      try {
        channel.send(JSON.stringify({ type: "closed" }));
      } catch {
        // The receiver has the whole file already; its close is what matters.
      }
      return this.finish(id, "已完成");
    }
    this.fail(id, new Error("收到无效的传输确认"));
  }

  // --- signals --------------------------------------------------------------

  handleLanSignal = (signal: LanSignal): void => {
    if (signal.conversationId !== lanConversationId || !this.visible) return;
    void this.handle(signal).catch((error: unknown) => this.fail(signal.transferId, error));
  };

  private async handle(signal: LanSignal): Promise<void> {
    const id = signal.transferId;
    if (signal.kind === "offer") return this.receiveOffer(signal);
    const state = this.peers.get(id);
    if (!state || signal.senderDeviceId !== this.records.get(id)?.deviceId) return;
    switch (signal.kind) {
      case "reject":
        // The receiver refused the offer unseen (it holds one from us already, or is full).
        if (this.records.get(id)?.status === "等待接收") return this.finish(id, "失败", REFUSED_TEXT);
        return this.finish(id, state.complete ? "已完成" : "已取消");
      case "cancel":
        return this.finish(id, state.complete ? "已完成" : "已取消");
      case "answer": {
        const sdp = field(parseJson(signal.payload), "sdp");
        if (typeof sdp !== "string") throw new Error("the answer carries no session description");
        this.update(id, { status: "连接中" });
        this.arm(id);
        return this.setRemote(state, { type: "answer", sdp });
      }
      case "candidate": {
        const candidate = JSON.parse(signal.payload) as unknown;
        if (state.remoteSet) return state.pc.addIceCandidate(candidate);
        if (state.remoteQueue.length < lanMaxQueuedCandidates) state.remoteQueue.push(candidate);
        return;
      }
      default:
        return;
    }
  }

  private receiveOffer(signal: LanSignal): void {
    const id = signal.transferId;
    if (this.peers.has(id)) return;
    const payload = parseJson(signal.payload);
    const sdp = field(payload, "sdp");
    const offer = field(payload, "offer");
    const offered = field(offer, "name");
    const size = field(offer, "size");
    if (offer === undefined || typeof sdp !== "string" || typeof offered !== "string") return;
    // Shown and proposed for saving as the file store would take it: a name that reorders itself
    // on screen ("\u202Egpj.exe") would pass for another.
    const name = cleanFileName(offered);
    if (name.length < 1 || name.length > lanMaxNameLength) return;
    if (!Number.isSafeInteger(size) || (size as number) < 1 || (size as number) > lanMaxFileSize) return;
    // At most one offer per device waits for the user, so no peer can hold the slots with
    // offers left unanswered; a refused offer is told to its sender at once.
    const full = this.peers.size >= lanMaxActive || !this.deps.createPeerConnection;
    if (full || this.offerAwaitingConsent(signal.senderDeviceId)) {
      this.socket?.webRtcSignal({
        conversationId: lanConversationId,
        targetDeviceId: signal.senderDeviceId,
        transferId: id,
        kind: "reject",
        payload: "",
      });
      return;
    }
    const mime = field(offer, "mime") as string;
    const state = this.open(id, signal.senderDeviceId, { name, size: size as number, mime }, false);
    state.offeredSdp = sdp;
    this.update(id, { accept: () => this.acceptLanTransfer(id) });
    state.pc.ondatachannel = (event) => {
      const channel = event.channel;
      if (!this.active(id, state) || state.channel) return channel.close();
      state.channel = channel;
      channel.binaryType = "arraybuffer";
      state.start = this.deps.monotonic();
      channel.onclose = () => {
        if (state.complete) this.finish(id, "已完成");
        else this.fail(id, new Error("对方已断开连接"));
      };
      channel.onerror = () => this.fail(id, new Error("直传连接异常"));
      channel.onmessage = (message) => void this.receiverMessage(id, state, channel, message.data);
    };
  }

  private async receiverMessage(id: string, state: PeerState, channel: LanDataChannel, data: unknown): Promise<void> {
    if (!this.active(id, state)) return;
    if (state.busy) return this.fail(id, new Error("对方发送速度超出接收协议限制"));
    state.busy = true;
    try {
      await this.receive(id, state, channel, data);
    } catch (error) {
      this.fail(id, error);
    } finally {
      state.busy = false;
    }
  }

  private async receive(id: string, state: PeerState, channel: LanDataChannel, data: unknown): Promise<void> {
    if (typeof data !== "string") {
      const bytes =
        data instanceof ArrayBuffer
          ? new Uint8Array(data)
          : ArrayBuffer.isView(data)
            ? new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) as ArrayBuffer)
            : null;
      const writable = state.writable;
      if (!bytes || !writable || bytes.byteLength === 0 || bytes.byteLength > lanChunkSize) {
        throw new Error("文件分块无效");
      }
      const total = state.received + bytes.byteLength;
      if (total > state.offer.size) throw new Error("文件分块无效");
      // Chunks are gathered into batches for the file, with one batch write in flight: a full
      // batch waits for the write before it, then the acknowledgement goes out and the batch
      // goes to the file while the next chunks travel. A write that fails fails the transfer.
      state.gathered.push(bytes);
      state.gatheredBytes += bytes.byteLength;
      const full = state.gatheredBytes >= lanWriteBatch || total === state.offer.size;
      if (full) {
        await state.writing;
        if (!this.active(id, state)) return;
      }
      channel.send(JSON.stringify({ type: "ack", bytes: total }));
      if (full) this.writeGathered(id, state, writable);
      // Recorded and hashed while the acknowledgement travels and the next chunk comes; this
      // message is still being processed until then, so the hash takes every chunk in order.
      this.progress(id, state, total);
      state.hasher.update(bytes);
      return;
    }
    const message = parseJson(data);
    const type = field(message, "type");
    if (type === "end") {
      if (state.received !== state.offer.size || field(message, "hash") !== hex(state.hasher.digest())) {
        throw new Error("文件完整性校验失败");
      }
      await state.writing;
      if (!this.active(id, state)) return;
      await state.writable!.close();
      if (!this.active(id, state)) return;
      state.complete = true;
      const file = await state.file!.getFile();
      if (!this.active(id, state)) return;
      const name = state.offer.name;
      this.update(id, { save: () => this.exportFile(file, name) });
      channel.send(JSON.stringify({ type: "complete" }));
      this.update(id, { status: "已完成", speed: 0 }, ["error"]);
      this.arm(id, 10_000);
      return;
    }
    if (type === "closed" && state.complete) return this.finish(id, "已完成");
    throw new Error("文件传输消息无效");
  }

  /** Hands the gathered chunks to the file as one write, the transfer's write in flight. */
  private writeGathered(id: string, state: PeerState, writable: LanWritable): void {
    const parts = state.gathered.splice(0);
    let batch = parts[0];
    if (parts.length > 1) {
      batch = new Uint8Array(state.gatheredBytes);
      let at = 0;
      for (const part of parts) {
        batch.set(part, at);
        at += part.byteLength;
      }
    }
    state.gatheredBytes = 0;
    state.writing = writable.write(batch).catch((error: unknown) => this.fail(id, error));
  }

  private exportFile(file: Blob, name: string): void {
    this.deps.download(file, name);
  }

  // --- the user's actions -----------------------------------------------------

  acceptLanTransfer = (id: string): void => {
    const state = this.peers.get(id);
    if (!state) return;
    void this.accept(id, state).catch((error: unknown) => this.fail(id, error));
  };

  private async accept(id: string, state: PeerState): Promise<void> {
    this.update(id, { status: "连接中" }, ["accept"]);
    this.arm(id);
    const root = this.deps.storageRoot;
    if (!root) throw new Error("当前环境不支持流式存储，请使用 HTTPS 和新版浏览器");
    const { quota, usage } = await this.deps.estimate();
    if (
      typeof quota === "number" &&
      typeof usage === "number" &&
      quota - usage < lanFreeSpaceFactor * state.offer.size
    ) {
      throw new Error("浏览器剩余存储空间不足，请释放空间后重试");
    }
    const dir = await (await root()).getDirectoryHandle(lanDirectoryName, { create: true });
    const name = `${this.deps.now()}-${id}`;
    this.entryNames.set(id, name);
    state.dir = dir;
    state.entryName = name;
    const file = await dir.getFileHandle(name, { create: true });
    const writable = await file.createWritable();
    if (!this.active(id, state)) {
      await writable.abort().catch(() => undefined);
      await dir.removeEntry(name).catch(() => undefined);
      return;
    }
    state.file = file;
    state.writable = writable;
    await this.setRemote(state, { type: "offer", sdp: state.offeredSdp });
    const answer = await state.pc.createAnswer();
    await state.pc.setLocalDescription(answer);
    if (!this.active(id, state)) return;
    this.signal(id, "answer", JSON.stringify({ sdp: answer.sdp }));
    this.markReady(id, state);
  }

  cancelLanTransfer = (id: string): void => {
    const state = this.peers.get(id);
    if (!state) return;
    if (state.complete) return this.finish(id, "已完成");
    this.signal(id, "cancel", "");
    this.finish(id, "已取消");
  };

  removeLanTransfer = (id: string): void => {
    this.cancelLanTransfer(id);
    const name = this.entryNames.get(id) ?? id;
    const root = this.deps.storageRoot;
    if (root) {
      void (async () => {
        const dir = await (await root()).getDirectoryHandle(lanDirectoryName);
        await dir.removeEntry(name);
      })().catch(() => undefined);
    }
    this.entryNames.delete(id);
    this.records.delete(id);
    this.changed();
  };

  resetLanEngine = (): void => {
    this.setLanVisible(false);
    for (const id of [...this.records.keys()]) this.removeLanTransfer(id);
    this.records.clear();
    this.changed();
  };

  sweepLanStorage = async (): Promise<void> => {
    const root = this.deps.storageRoot;
    if (!root) return;
    try {
      const dir = await (await root()).getDirectoryHandle(lanDirectoryName, { create: true });
      const known = new Set(this.entryNames.values());
      const cutoff = this.deps.now() - lanStaleEntryMs;
      const stale: string[] = [];
      for await (const name of dir.keys()) {
        const created = Number(name.split("-")[0]);
        if (created > 0 && created < cutoff && !known.has(name)) stale.push(name);
      }
      for (const name of stale) await dir.removeEntry(name).catch(() => undefined);
    } catch {
      // A missing or unreadable store has nothing to sweep.
    }
  };
}

/**
 * The browser's own facilities; the desktop replaces the peer connection factory.
 * @public The end-to-end tests build it into pages that do not bundle the engine.
 */
export function browserLanDeps(): LanEngineDeps {
  const storage = typeof navigator !== "undefined" ? navigator.storage : undefined;
  const Peer = (globalThis as { RTCPeerConnection?: new (config: unknown) => unknown }).RTCPeerConnection;
  return {
    createPeerConnection: Peer ? (config) => new Peer(config) as LanPeerConnection : null,
    storageRoot:
      storage && typeof storage.getDirectory === "function"
        ? () => storage.getDirectory() as unknown as Promise<LanDirectory>
        : null,
    estimate: () => (storage && typeof storage.estimate === "function" ? storage.estimate() : Promise.resolve({})),
    download: (file, name) => {
      const url = URL.createObjectURL(file);
      const link = document.createElement("a");
      link.href = url;
      link.download = name;
      link.rel = "noopener";
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), exportRevokeMs);
    },
    now: () => Date.now(),
    monotonic: () => performance.now(),
    randomUuid,
  };
}

/** The page's one engine. */
export const lanEngine = new LanEngine(browserLanDeps());

export const { getLanTransfers } = lanEngine;
