// Stand-ins for what the LAN engine needs of the platform, for tests: peer
// connections that link through their descriptions, an in-memory
// origin-private file system and a relay that routes signals between
// engines as the server does.
import {
  LanEngine,
  type LanDataChannel,
  type LanDescription,
  type LanDirectory,
  type LanEngineDeps,
  type LanFileHandle,
  type LanPeerConnection,
  type LanSignal,
  type LanTransfer,
  type LanWritable,
} from "./lanEngine";

type Sent = string | Uint8Array;

export class FakeChannel implements LanDataChannel {
  binaryType = "blob";
  readyState: "connecting" | "open" | "closed" = "connecting";
  onopen: LanDataChannel["onopen"] = null;
  onmessage: LanDataChannel["onmessage"] = null;
  onclose: LanDataChannel["onclose"] = null;
  onerror: LanDataChannel["onerror"] = null;
  other: FakeChannel | null = null;
  sent: Sent[] = [];
  /** When set, messages this side receives are held here instead of delivered. */
  held: unknown[] | null = null;
  constructor(readonly label: string) {}

  send(data: string | Uint8Array<ArrayBuffer>): void {
    if (this.readyState !== "open") throw new DOMException("not open", "InvalidStateError");
    const copy = typeof data === "string" ? data : data.slice();
    this.sent.push(copy);
    const other = this.other;
    queueMicrotask(() => other?.deliver(typeof copy === "string" ? copy : copy.buffer));
  }
  deliver(data: unknown): void {
    if (this.readyState !== "open") return;
    if (this.held) this.held.push(data);
    else this.onmessage?.({ data });
  }
  open(): void {
    this.readyState = "open";
    this.onopen?.({});
  }
  close(): void {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    this.onclose?.({});
    const other = this.other;
    queueMicrotask(() => other?.close());
  }
}

let peerCount = 0;
const bySdp = new Map<string, FakePeer>();

export class FakePeer implements LanPeerConnection {
  static made: FakePeer[] = [];
  readonly n = ++peerCount;
  connectionState = "new";
  onicecandidate: LanPeerConnection["onicecandidate"] = null;
  onconnectionstatechange: LanPeerConnection["onconnectionstatechange"] = null;
  ondatachannel: LanPeerConnection["ondatachannel"] = null;
  channel: FakeChannel | null = null;
  local: LanDescription | null = null;
  remote: LanDescription | null = null;
  added: unknown[] = [];
  closed = false;
  constructor(readonly config: unknown) {
    FakePeer.made.push(this);
  }
  createDataChannel(label: string): FakeChannel {
    this.channel = new FakeChannel(label);
    return this.channel;
  }
  async createOffer(): Promise<LanDescription> {
    return { type: "offer", sdp: `offer-${this.n}` };
  }
  async createAnswer(): Promise<LanDescription> {
    if (!this.remote) throw new Error("no remote offer");
    return { type: "answer", sdp: `answer-${this.n}` };
  }
  async setLocalDescription(description: LanDescription): Promise<void> {
    this.local = description;
    bySdp.set(description.sdp, this);
    queueMicrotask(() => {
      this.onicecandidate?.({ candidate: { toJSON: () => ({ candidate: `host ${this.n}`, sdpMid: "0" }) } });
      this.onicecandidate?.({ candidate: null });
    });
    this.link();
  }
  async setRemoteDescription(description: LanDescription): Promise<void> {
    if (this.closed) throw new Error("closed");
    this.remote = description;
    this.link();
  }
  async addIceCandidate(candidate: unknown): Promise<void> {
    this.added.push(candidate);
  }
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.connectionState = "closed";
    this.channel?.close();
  }
  setState(state: string): void {
    this.connectionState = state;
    this.onconnectionstatechange?.({});
  }
  /** Once the offerer holds the answer, the two connect and the offerer's channel reaches the answerer. */
  private link(): void {
    if (this.local?.type !== "offer" || this.remote?.type !== "answer" || !this.channel) return;
    const answerer = bySdp.get(this.remote.sdp);
    const mine = this.channel;
    if (!answerer) return;
    queueMicrotask(() => {
      if (this.closed || answerer.closed) return;
      const theirs = new FakeChannel(mine.label);
      mine.other = theirs;
      theirs.other = mine;
      answerer.channel = theirs;
      this.setState("connected");
      answerer.setState("connected");
      answerer.ondatachannel?.({ channel: theirs });
      theirs.open();
      mine.open();
    });
  }
}

// --- the origin-private file system ---------------------------------------------

class FakeDirectory implements LanDirectory {
  readonly files = new Map<string, Uint8Array>();
  readonly dirs = new Map<string, FakeDirectory>();
  /** Each write waits this long (ms, on the timers), 0 for a microtask. */
  writeDelay = 0;
  failWrites = false;
  /** The length of every write, in order. */
  readonly writeSizes: number[] = [];
  async getDirectoryHandle(name: string, options?: { create?: boolean }): Promise<FakeDirectory> {
    let dir = this.dirs.get(name);
    if (!dir) {
      if (!options?.create) throw new DOMException("missing", "NotFoundError");
      dir = new FakeDirectory();
      dir.writeDelay = this.writeDelay;
      dir.failWrites = this.failWrites;
      this.dirs.set(name, dir);
    }
    return dir;
  }
  async getFileHandle(name: string, options?: { create?: boolean }): Promise<LanFileHandle> {
    if (!this.files.has(name)) {
      if (!options?.create) throw new DOMException("missing", "NotFoundError");
      this.files.set(name, new Uint8Array());
    }
    return {
      createWritable: async (): Promise<LanWritable> => {
        const parts: Uint8Array[] = [];
        return {
          write: async (data) => {
            if (this.writeDelay > 0) await new Promise((r) => setTimeout(r, this.writeDelay));
            if (this.failWrites) throw new DOMException("quota", "QuotaExceededError");
            this.writeSizes.push(data.byteLength);
            parts.push(data.slice());
          },
          close: async () => {
            if (!this.files.has(name)) return;
            const total = parts.reduce((n, p) => n + p.byteLength, 0);
            const all = new Uint8Array(total);
            let at = 0;
            for (const p of parts) all.set(p, (at += p.byteLength) - p.byteLength);
            this.files.set(name, all);
          },
          abort: async () => {},
        };
      },
      getFile: async () => {
        const bytes = this.files.get(name);
        if (!bytes) throw new DOMException("missing", "NotFoundError");
        return new File([bytes.slice()], name);
      },
    };
  }
  async removeEntry(name: string): Promise<void> {
    if (!this.files.delete(name) && !this.dirs.delete(name)) throw new DOMException("missing", "NotFoundError");
  }
  async *keys(): AsyncIterable<string> {
    for (const name of [...this.files.keys(), ...this.dirs.keys()]) yield name;
  }
}

// --- engines on a relay -----------------------------------------------------------

export interface Device {
  id: string;
  engine: LanEngine;
  root: FakeDirectory;
  downloads: Array<{ file: Blob; name: string }>;
  /** Signals this device sent, in order. */
  sent: Array<Omit<LanSignal, "senderDeviceId">>;
  estimate: { quota?: number; usage?: number };
  transfers(): LanTransfer[];
  one(): LanTransfer;
}

/** Routes every targeted signal to its device, with the sender filled in, as the server does. */
export class FakeRelay {
  readonly devices = new Map<string, Device>();
  /** Signals to devices that are not engines here (a test plays that side). */
  readonly outside: LanSignal[] = [];
  private ids = 0;

  add(id: string, deps: Partial<LanEngineDeps> = {}): Device {
    const root = new FakeDirectory();
    const device: Device = {
      id,
      root,
      downloads: [],
      sent: [],
      estimate: {},
      engine: undefined as never,
      transfers: () => device.engine.getLanTransfers(),
      one: () => {
        const list = device.engine.getLanTransfers();
        if (list.length !== 1) throw new Error(`${id} holds ${list.length} transfers`);
        return list[0];
      },
    };
    device.engine = new LanEngine({
      createPeerConnection: (config) => new FakePeer(config),
      storageRoot: async () => root,
      estimate: async () => device.estimate,
      download: (file, name) => device.downloads.push({ file, name }),
      now: () => Date.now(),
      monotonic: () => Date.now(),
      randomUuid: () => `${id}-transfer-${++this.ids}`,
      ...deps,
    });
    device.engine.attachLanSocket({
      webRtcSignal: (signal) => {
        device.sent.push(signal);
        if (signal.kind === "presence") return;
        const full = { ...signal, senderDeviceId: id };
        const target = this.devices.get(signal.targetDeviceId);
        queueMicrotask(() => (target ? target.engine.handleLanSignal(full) : this.outside.push(full)));
      },
    });
    device.engine.setLanVisible(true);
    this.devices.set(id, device);
    return device;
  }
}

export function bytesOf(size: number, seed = 7): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 31 + seed + (i >> 9)) & 0xff;
  return bytes;
}

export const fileOf = (size: number, name = "a.bin", type = "") => new File([bytesOf(size)], name, { type });
