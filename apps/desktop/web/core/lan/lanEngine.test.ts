import { blake3 } from "@noble/hashes/blake3.js";
import { afterEach, describe, expect, it, vi } from "vitest";
import { lanMaxFileSize, type LanSignal } from "./lanEngine";
import { bytesOf, FakeChannel, FakePeer, FakeRelay, fileOf, type Device } from "./lan.testkit";

const hex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
const hashOf = (b: Uint8Array) => hex(blake3(b));
const parsed = (sent: Array<string | Uint8Array>): unknown[] =>
  sent.map((m) => (typeof m === "string" ? (JSON.parse(m) as unknown) : m.length));

/**
 * Yields to the event loop (not the timers, which some tests fake) until the check holds, for at
 * least 5000 turns and 60 s of the process's own clock: a fake write's real delay may outlast the
 * turns on a fast machine, and on two busy cores running the other test files a transfer of a few
 * hundred fake writes has taken more than 10 s.
 */
async function until(check: () => boolean, what = "the condition"): Promise<void> {
  const deadline = process.hrtime.bigint() + 60_000_000_000n;
  for (let i = 0; i < 5000 || process.hrtime.bigint() < deadline; i += 1) {
    if (check()) return;
    await new Promise((resolve) => setImmediate(resolve));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const statusOf = (d: Device) => d.transfers().map((t) => t.status);

afterEach(() => {
  vi.useRealTimers();
  FakePeer.made.length = 0;
});

/** A sends `file` to B; B accepts as soon as the offer shows. */
async function transfer(relay: FakeRelay, a: Device, b: Device, file: File) {
  await a.engine.sendLanFile(file, b.id);
  await until(() => b.transfers().some((t) => t.accept), "the offer");
  b.transfers().find((t) => t.accept)!.accept!();
  await until(() => a.transfers().every((t) => t.status === "已完成"), "the sender to finish");
  await until(() => b.transfers().every((t) => t.status === "已完成"), "the receiver to finish");
  void relay;
}

/** The channel the answering side of the last connection holds. */
const answererChannel = () => FakePeer.made.find((p) => p.local?.type === "answer" && p.channel)!.channel!;
const offererChannel = () => FakePeer.made.find((p) => p.local?.type === "offer" && p.channel)!.channel!;

describe("moving a file between two engines", () => {
  it.each([
    [65_536, [65_536], [65_536]],
    [65_537, [65_536, 1], [65_536, 65_537]],
    [200_000, [65_536, 65_536, 65_536, 3_392], [65_536, 131_072, 196_608, 200_000]],
    // Past the first read of the file: the 17th chunk comes from the second read.
    [
      17 * 65_536 + 5,
      [...Array<number>(17).fill(65_536), 5],
      [...Array.from({ length: 17 }, (_, i) => (i + 1) * 65_536), 17 * 65_536 + 5],
    ],
  ])("a file of %i bytes goes as chunks %j acknowledged with %j", async (size, chunks, acks) => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const b = relay.add("dev-b");
    const source = bytesOf(size);
    await transfer(relay, a, b, new File([source], "报告.pdf"));

    const sent = offererChannel().sent;
    expect(sent.filter((m) => typeof m !== "string").map((m) => m.length)).toEqual(chunks);
    expect(sent.slice(-2)).toEqual([JSON.stringify({ type: "end", hash: hashOf(source) }), '{"type":"closed"}']);
    const replies = parsed(answererChannel().sent);
    expect(replies).toEqual([...acks.map((n) => ({ type: "ack", bytes: n })), { type: "complete" }]);

    const [out] = a.transfers();
    const [got] = b.transfers();
    expect(out).toMatchObject({ outgoing: true, status: "已完成", transferred: size, speed: 0, deviceId: "dev-b" });
    expect(got).toMatchObject({ outgoing: false, status: "已完成", transferred: size, filename: "报告.pdf" });
    expect(got.mime).toBe("application/octet-stream");
    expect(got.accept).toBeUndefined();

    // The file sits in the store under its creation time and id, and is exported under its offered name.
    const store = b.root.dirs.get("velmio-lan")!;
    const [entry] = [...store.files.keys()];
    expect(entry).toMatch(new RegExp(`^\\d{13}-${got.id}$`));
    expect(hashOf(store.files.get(entry)!)).toBe(hashOf(source));
    got.save!();
    expect(b.downloads.map((d) => d.name)).toEqual(["报告.pdf"]);
    expect(hashOf(new Uint8Array(await b.downloads[0].file.arrayBuffer()))).toBe(hashOf(source));

    // Nothing goes out to STUN or TURN.
    expect(FakePeer.made.every((p) => JSON.stringify(p.config) === '{"iceServers":[]}')).toBe(true);
  });

  it("keeps one list object until a change, then builds a new one in creation order", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    relay.add("dev-b");
    relay.add("dev-c");
    const seen: number[] = [];
    a.engine.subscribeLanTransfers(() => seen.push(a.transfers().length));
    const before = a.engine.getLanTransfers();
    expect(a.engine.getLanTransfers()).toBe(before);
    await a.engine.sendLanFile(fileOf(10, "one"), "dev-b");
    await a.engine.sendLanFile(fileOf(10, "two"), "dev-c");
    expect(a.engine.getLanTransfers()).not.toBe(before);
    expect(a.transfers().map((t) => t.filename)).toEqual(["one", "two"]);
    expect(seen.length).toBeGreaterThan(0);
  });

  it("sends local candidates only after the description, in order, and adds the peer's", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const b = relay.add("dev-b");
    await transfer(relay, a, b, fileOf(5));
    for (const d of [a, b]) {
      const kinds = d.sent.filter((s) => s.kind !== "presence").map((s) => s.kind);
      const description = kinds.findIndex((k) => k === "offer" || k === "answer");
      expect(kinds.indexOf("candidate")).toBeGreaterThan(description);
    }
    const candidate = a.sent.find((s) => s.kind === "candidate")!;
    expect(JSON.parse(candidate.payload)).toMatchObject({ sdpMid: "0" });
  });
});

describe("refusals when sending", () => {
  it.each([
    ["an empty file", () => fileOf(0), true, "请选择不超过 1.10 TB 的非空文件"],
    [
      "a file a byte over the limit",
      () => ({ size: lanMaxFileSize + 1, name: "x", type: "" }) as File,
      true,
      "请选择不超过 1.10 TB 的非空文件",
    ],
    ["a hidden device", () => fileOf(3), false, "请先开启设备可见并等待连接"],
  ])("%s is refused", async (_, file, visible, text) => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    a.engine.setLanVisible(visible);
    await expect(a.engine.sendLanFile(file(), "dev-b")).rejects.toThrow(text);
    expect(a.transfers()).toEqual([]);
  });

  it("allows four active transfers in both directions together", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const peers = ["dev-b", "dev-c", "dev-d"].map((id) => relay.add(id));
    for (const [i, p] of peers.entries()) await a.engine.sendLanFile(fileOf(4, `f${i}`), p.id);
    const e = relay.add("dev-e");
    await e.engine.sendLanFile(fileOf(4, "in"), "dev-a");
    await until(() => a.transfers().length === 4);
    await expect(a.engine.sendLanFile(fileOf(4, "five"), "dev-f")).rejects.toThrow("最多同时进行四个传输任务");
    // A fifth offer reaching a full device gets no record and no answer, and its sender hears so.
    const f = relay.add("dev-f");
    await f.engine.sendLanFile(fileOf(4, "late"), "dev-a");
    await until(() => f.one().status === "失败");
    expect(f.one().error).toBe("对方设备暂时无法接收此文件，请稍后重新发送");
    expect(a.transfers().map((t) => t.filename)).toEqual(["f0", "f1", "f2", "in"]);
    expect(a.sent.filter((s) => s.kind === "answer")).toEqual([]);
  });
});

describe("offer slots", () => {
  /** Offers from a device the test plays; what B sends back to it lands in `relay.outside`. */
  const offerFrom = (b: Device, sender: string, id: string, name = `${id}.bin`) =>
    b.engine.handleLanSignal({
      conversationId: "lan-v1",
      targetDeviceId: b.id,
      senderDeviceId: sender,
      transferId: id,
      kind: "offer",
      payload: JSON.stringify({ sdp: "offer-sdp", offer: { name, size: 10, mime: "" } }),
    });
  const refusedTo = (relay: FakeRelay, device: string) =>
    relay.outside.filter((s) => s.kind === "reject" && s.targetDeviceId === device).map((s) => s.transferId);

  it("one device waits with one offer at a time: its others are refused to it, another device's arrives", async () => {
    const relay = new FakeRelay();
    const b = relay.add("dev-b");
    for (const id of ["m-1", "m-2", "m-3", "m-4"]) offerFrom(b, "dev-mallory", id);
    await until(() => refusedTo(relay, "dev-mallory").length === 3, "three refusals");
    expect(refusedTo(relay, "dev-mallory")).toEqual(["m-2", "m-3", "m-4"]);
    // An honest fifth offer from another device shows, ready to take, and the user can still send.
    offerFrom(b, "dev-honest", "h-1");
    await until(() => b.transfers().length === 2);
    expect(b.transfers().map((t) => [t.deviceId, t.status, !!t.accept])).toEqual([
      ["dev-mallory", "等待接收", true],
      ["dev-honest", "等待接收", true],
    ]);
    await b.engine.sendLanFile(fileOf(4, "mine"), "dev-c");
    expect(b.transfers().map((t) => t.filename)).toEqual(["m-1.bin", "h-1.bin", "mine"]);
    expect(refusedTo(relay, "dev-honest")).toEqual([]);
    // Once the device's offer is taken, its next one may wait.
    b.transfers()[0].accept!();
    await until(() => b.transfers()[0].status === "连接中");
    offerFrom(b, "dev-mallory", "m-5");
    await until(() => b.transfers().length === 4);
    expect(refusedTo(relay, "dev-mallory")).toEqual(["m-2", "m-3", "m-4"]);
  });

  it("offers that end before they are taken leave no record: cancelled, refused, expired, hidden", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const relay = new FakeRelay();
    const b = relay.add("dev-b");
    for (let i = 0; i < 300; i += 1) {
      offerFrom(b, "dev-mallory", `c-${i}`);
      b.engine.handleLanSignal({
        conversationId: "lan-v1",
        targetDeviceId: "dev-b",
        senderDeviceId: "dev-mallory",
        transferId: `c-${i}`,
        kind: "cancel",
        payload: "",
      });
    }
    await until(() => FakePeer.made.length === 300, "every offer");
    await vi.advanceTimersByTimeAsync(0);
    expect(b.transfers()).toEqual([]);
    offerFrom(b, "dev-x", "refused");
    await until(() => b.transfers().length === 1);
    b.engine.cancelLanTransfer("refused");
    expect(b.transfers()).toEqual([]);
    await until(() => relay.outside.some((s) => s.transferId === "refused"), "the refusal to reach the sender");
    expect(relay.outside.filter((s) => s.transferId === "refused").map((s) => s.kind)).toEqual(["cancel"]);
    offerFrom(b, "dev-x", "expires");
    await until(() => b.transfers().length === 1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(b.transfers()).toEqual([]);
    offerFrom(b, "dev-x", "hidden");
    await until(() => b.transfers().length === 1);
    b.engine.setLanVisible(false);
    expect(b.transfers()).toEqual([]);
  });

  it("a sender offers its files to one device one after another, each once the previous is answered", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const b = relay.add("dev-b");
    const sending = (async () => {
      for (const name of ["one", "two", "three"]) await a.engine.sendLanFile(fileOf(100, name), "dev-b");
    })();
    for (const name of ["one", "two", "three"]) {
      await until(() => b.transfers().some((t) => t.filename === name && t.accept), `the offer of ${name}`);
      expect(b.transfers().filter((t) => t.accept).length).toBe(1);
      b.transfers().find((t) => t.accept)!.accept!();
    }
    await sending;
    await until(() => b.transfers().every((t) => t.status === "已完成"), "every file received");
    expect(b.transfers().map((t) => t.filename)).toEqual(["one", "two", "three"]);
    expect(relay.outside).toEqual([]);
  });

  it("an offered name keeps no character the file store refuses", async () => {
    const b = new FakeRelay().add("dev-b");
    offerFrom(b, "dev-x", "t-1", "\u202Egpj.exe");
    offerFrom(b, "dev-y", "t-2", "\u2066\u202E");
    await until(() => b.transfers().length === 1);
    expect(b.one().filename).toBe("gpj.exe");
  });
});

/** Offers a transfer to B from a device that a test plays. */
function offerTo(b: Device, offer: Record<string, unknown>, id = "t-1", sdp: unknown = "offer-sdp") {
  b.engine.handleLanSignal({
    conversationId: "lan-v1",
    targetDeviceId: b.id,
    senderDeviceId: "dev-x",
    transferId: id,
    kind: "offer",
    payload: JSON.stringify({ sdp, offer }),
  });
}

describe("offers", () => {
  const max = lanMaxFileSize;
  it.each([
    ["an empty name", { name: "", size: 1, mime: "" }, false],
    ["a 256-unit name", { name: "x".repeat(256), size: 1, mime: "" }, false],
    ["size 0", { name: "a", size: 0, mime: "" }, false],
    ["a size over the limit", { name: "a", size: max + 1, mime: "" }, false],
    ["a size that is not an integer", { name: "a", size: 1.5, mime: "" }, false],
    ["a 255-unit name and the largest size", { name: "x".repeat(255), size: max, mime: "text/plain" }, true],
  ])("an offer with %s shown: %s", async (_, offer, shown) => {
    const b = new FakeRelay().add("dev-b");
    offerTo(b, offer);
    await new Promise((r) => setImmediate(r));
    expect(b.transfers().length).toBe(shown ? 1 : 0);
    if (shown) expect(b.one()).toMatchObject({ status: "等待接收", size: max, mime: "text/plain", deviceId: "dev-x" });
  });

  it("ignores offers that are not JSON, lack a description, come under another conversation, or while hidden", async () => {
    const b = new FakeRelay().add("dev-b");
    const base = { conversationId: "lan-v1", targetDeviceId: "dev-b", senderDeviceId: "x", kind: "offer" };
    const good = JSON.stringify({ sdp: "s", offer: { name: "a", size: 1, mime: "" } });
    b.engine.handleLanSignal({ ...base, transferId: "1", payload: "{" });
    b.engine.handleLanSignal({ ...base, transferId: "2", payload: JSON.stringify({ offer: { name: "a", size: 1 } }) });
    b.engine.handleLanSignal({ ...base, transferId: "3", payload: good, conversationId: "other" });
    b.engine.setLanVisible(false);
    b.engine.handleLanSignal({ ...base, transferId: "4", payload: good });
    await new Promise((r) => setImmediate(r));
    expect(b.transfers()).toEqual([]);
  });

  it("queues 128 candidates that come before the offer is taken and drops the 129th", async () => {
    const b = new FakeRelay().add("dev-b");
    offerTo(b, { name: "a", size: 3, mime: "" });
    await new Promise((r) => setImmediate(r));
    for (let i = 0; i < 130; i += 1) {
      b.engine.handleLanSignal({
        conversationId: "lan-v1",
        targetDeviceId: "dev-b",
        senderDeviceId: "dev-x",
        transferId: "t-1",
        kind: "candidate",
        payload: JSON.stringify({ candidate: `c${i}`, sdpMid: "0", sdpMLineIndex: 0 }),
      });
    }
    await new Promise((r) => setImmediate(r));
    b.one().accept!();
    await until(() => b.sent.some((s) => s.kind === "answer"), "the answer");
    const added = FakePeer.made.at(-1)!.added as Array<{ candidate: string }>;
    expect(added.length).toBe(128);
    expect(added.map((c) => c.candidate)).toEqual(Array.from({ length: 128 }, (_, i) => `c${i}`));
  });
});

/** A sends to a device the test plays: the test answers and then holds the far end of the channel. */
async function scriptedReceiver(size: number) {
  const relay = new FakeRelay();
  const a = relay.add("dev-a");
  await a.engine.sendLanFile(fileOf(size), "dev-x");
  await until(() => relay.outside.some((s) => s.kind === "offer"), "the offer");
  const offer = relay.outside.find((s) => s.kind === "offer")!;
  const far = new FakePeer({});
  await far.setRemoteDescription({ type: "offer", sdp: JSON.parse(offer.payload).sdp });
  const answer = await far.createAnswer();
  await far.setLocalDescription(answer);
  const got: unknown[] = [];
  far.ondatachannel = ({ channel }) => {
    channel.onmessage = ({ data }) => got.push(data);
  };
  a.engine.handleLanSignal({ ...offer, senderDeviceId: "dev-x", kind: "answer", payload: JSON.stringify(answer) });
  await until(() => got.length === 1, "the first chunk");
  return { relay, a, far: far.channel as FakeChannel, got };
}

describe("the sender's checks of acknowledgements", () => {
  // `apart`: the test waits for the next chunk between two acknowledgements.
  it.each([
    ["repeats the previous total", [65_536, 65_536], true],
    ["repeats the previous total before the next chunk leaves", [65_536, 65_536], false],
    ["skips ahead", [70_000], true],
    ["is not an integer", [65_536.5], true],
    ["is a numeric text", ["65536"], true],
  ])("an acknowledgement that %s fails with 接收进度无效", async (_, acks, apart) => {
    const { relay, a, far, got } = await scriptedReceiver(200_000);
    for (const [i, bytes] of acks.entries()) {
      far.send(JSON.stringify({ type: "ack", bytes }));
      if (apart && i < acks.length - 1) await until(() => got.length === i + 2, "the next chunk");
    }
    await until(() => a.one().status === "失败", "the failure");
    expect(a.one().error).toBe("接收进度无效");
    expect(relay.outside.map((s) => s.kind)).toContain("cancel");
  });

  it.each([
    ["a complete before every byte is acknowledged", JSON.stringify({ type: "complete" }), "收到无效的传输确认"],
    ["an unknown message", JSON.stringify({ type: "hello" }), "收到无效的传输确认"],
    ["text that is not JSON", "ack 65536", "传输或文件写入失败，请检查连接和剩余存储空间"],
  ])("%s fails the transfer", async (_, message, text) => {
    const { a, far } = await scriptedReceiver(100_000);
    far.send(message);
    await until(() => a.one().status === "失败");
    expect(a.one().error).toBe(text);
  });
});

/** B receives from a device the test plays; B accepts and the test holds the sending end. */
async function scriptedSender(size: number) {
  const relay = new FakeRelay();
  const b = relay.add("dev-b");
  const near = new FakePeer({});
  const channel = near.createDataChannel("velmio-lan-v1");
  const offer = await near.createOffer();
  await near.setLocalDescription(offer);
  offerTo(b, { name: "in.bin", size, mime: "" }, "t-1", offer.sdp);
  await until(() => b.transfers().length === 1);
  b.one().accept!();
  await until(() => relay.outside.some((s) => s.kind === "answer"), "the answer");
  await near.setRemoteDescription({
    type: "answer",
    sdp: JSON.parse(relay.outside.find((s) => s.kind === "answer")!.payload).sdp,
  });
  await until(() => channel.readyState === "open", "the channel");
  const replies: string[] = [];
  channel.onmessage = ({ data }) => replies.push(data as string);
  const store = () => b.root.dirs.get("velmio-lan")!.files;
  return { relay, b, channel, replies, store };
}

describe("the receiver's checks", () => {
  it("fails when a second chunk arrives before the first is acknowledged, and leaves no file", async () => {
    const { relay, b, channel, store } = await scriptedSender(200_000);
    channel.send(bytesOf(65_536));
    channel.send(bytesOf(65_536));
    await until(() => b.one().status === "失败");
    expect(b.one().error).toBe("对方发送速度超出接收协议限制");
    expect(relay.outside.map((s) => s.kind)).toContain("cancel");
    await until(() => store().size === 0, "the entry to go");
  });

  it.each([
    ["an empty chunk", [new Uint8Array(0)]],
    ["a chunk over 65,536 bytes", [bytesOf(65_537)]],
    ["chunks beyond the offered size", [bytesOf(65_536), bytesOf(65_536)]],
  ])("refuses %s with 文件分块无效", async (_, chunks) => {
    const { b, channel, replies } = await scriptedSender(70_000);
    for (const [i, chunk] of chunks.entries()) {
      channel.send(chunk);
      if (i < chunks.length - 1) await until(() => replies.length === i + 1, "the acknowledgement");
    }
    await until(() => b.one().status === "失败");
    expect(b.one().error).toBe("文件分块无效");
  });

  it("fails a wrong hash with 文件完整性校验失败 and deletes the partial entry", async () => {
    const { relay, b, channel, replies, store } = await scriptedSender(1000);
    channel.send(bytesOf(1000));
    await until(() => replies.length === 1);
    expect(JSON.parse(replies[0])).toEqual({ type: "ack", bytes: 1000 });
    expect(store().size).toBe(1);
    channel.send(JSON.stringify({ type: "end", hash: hashOf(bytesOf(1000, 8)) }));
    await until(() => b.one().status === "失败");
    expect(b.one().error).toBe("文件完整性校验失败");
    expect(b.one().save).toBeUndefined();
    expect(relay.outside.filter((s) => s.kind === "cancel").length).toBe(1);
    await until(() => store().size === 0, "the entry to go");
  });

  it("an end before the last byte fails the check", async () => {
    const { b, channel, replies } = await scriptedSender(70_000);
    channel.send(bytesOf(65_536));
    await until(() => replies.length === 1);
    channel.send(JSON.stringify({ type: "end", hash: hashOf(bytesOf(70_000)) }));
    await until(() => b.one().status === "失败");
    expect(b.one().error).toBe("文件完整性校验失败");
  });

  it("a write that fails ends the transfer with the general text", async () => {
    const { b, channel } = await scriptedSender(10);
    b.root.dirs.get("velmio-lan")!.failWrites = true;
    channel.send(bytesOf(10));
    await until(() => b.one().status === "失败");
    expect(b.one().error).toBe("传输或文件写入失败，请检查连接和剩余存储空间");
  });

  it("gathers chunks into writes of four, the last one short, and stores every byte in order", async () => {
    const size = 5 * 65_536 + 100;
    const { b, channel, replies, store } = await scriptedSender(size);
    const sent = bytesOf(size);
    for (let at = 0; at < size; at += 65_536) {
      const acks = replies.length;
      channel.send(sent.slice(at, at + 65_536));
      await until(() => replies.length === acks + 1, "the acknowledgement");
    }
    channel.send(JSON.stringify({ type: "end", hash: hashOf(sent) }));
    await until(() => b.one().status === "已完成", "the check");
    expect(b.root.dirs.get("velmio-lan")!.writeSizes).toEqual([4 * 65_536, 65_636]);
    // Compared as hashes: a deep comparison of a third of a megabyte, byte by byte, takes seconds.
    expect(hashOf([...store().values()][0])).toBe(hashOf(sent));
  });

  it("acknowledges chunks while their write runs; a write that fails later still fails, cancels and leaves no file", async () => {
    const { relay, b, channel, replies, store } = await scriptedSender(400_000);
    const dir = b.root.dirs.get("velmio-lan")!;
    dir.writeDelay = 30;
    dir.failWrites = true;
    for (let i = 1; i <= 4; i++) {
      channel.send(bytesOf(65_536));
      await until(() => replies.length === i, "the acknowledgement");
    }
    expect(b.one().status).toBe("传输中");
    await until(() => b.one().status === "失败", "the write to fail");
    expect(b.one().error).toBe("传输或文件写入失败，请检查连接和剩余存储空间");
    expect(relay.outside.filter((s) => s.kind === "cancel").length).toBe(1);
    await until(() => store().size === 0, "the entry to go");
  });
});

describe("who may end a transfer", () => {
  const signalFrom = (sender: string, transferId: string, kind: string): LanSignal => ({
    conversationId: "lan-v1",
    targetDeviceId: "",
    senderDeviceId: sender,
    transferId,
    kind,
    payload: "",
  });

  it("ignores a cancel or reject from a device other than the peer, and obeys the peer's", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const b = relay.add("dev-b");
    await a.engine.sendLanFile(fileOf(10), "dev-b");
    await until(() => b.transfers().length === 1);
    const id = b.one().id;
    for (const d of [a, b]) {
      d.engine.handleLanSignal(signalFrom("dev-mallory", id, "cancel"));
      d.engine.handleLanSignal(signalFrom("dev-mallory", id, "reject"));
    }
    await new Promise((r) => setImmediate(r));
    expect([a.one().status, b.one().status]).toEqual(["等待接收", "等待接收"]);
    b.engine.handleLanSignal(signalFrom("dev-a", id, "cancel"));
    await until(() => b.transfers().length === 0);
    expect(a.one().status).toBe("等待接收");
  });

  it("ignores an answer and candidates from a device other than the peer", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    await a.engine.sendLanFile(fileOf(10), "dev-b");
    const id = a.one().id;
    a.engine.handleLanSignal({ ...signalFrom("dev-mallory", id, "answer"), payload: JSON.stringify({ sdp: "evil" }) });
    a.engine.handleLanSignal({ ...signalFrom("dev-mallory", id, "candidate"), payload: '{"candidate":"evil"}' });
    await new Promise((r) => setImmediate(r));
    const pc = FakePeer.made.at(-1)!;
    expect([a.one().status, pc.remote, pc.added]).toEqual(["等待接收", null, []]);
  });

  it("refusing an incoming offer tells the sender, whose record ends as 已取消", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const b = relay.add("dev-b");
    await a.engine.sendLanFile(fileOf(10), "dev-b");
    await until(() => b.transfers().length === 1);
    b.engine.cancelLanTransfer(b.one().id);
    await until(() => a.one().status === "已取消");
    expect(b.transfers()).toEqual([]);
  });
});

describe("hiding and losing the socket", () => {
  it("hiding mid-transfer cancels both sides and leaves no file", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const b = relay.add("dev-b");
    await a.engine.sendLanFile(fileOf(1_000_000), "dev-b");
    await until(() => b.transfers().length === 1);
    b.root.writeDelay = 5;
    b.one().accept!();
    await until(() => a.one().status === "传输中" && a.one().transferred >= 131_072, "some progress");
    a.engine.setLanVisible(false);
    expect(a.one().status).toBe("已取消");
    expect(a.sent.filter((s) => s.kind === "presence").at(-1)!.payload).toBe("hidden");
    await until(() => b.one().status === "已取消");
    await until(() => b.root.dirs.get("velmio-lan")!.files.size === 0, "the entry to go");
  });

  it("a receiver that has verified the file ends as 已完成 when hidden, and keeps the file", async () => {
    const { relay, b, channel, replies, store } = await scriptedSender(100);
    channel.send(bytesOf(100));
    await until(() => replies.length === 1);
    channel.send(JSON.stringify({ type: "end", hash: hashOf(bytesOf(100)) }));
    await until(() => b.one().status === "已完成");
    // The closing message never comes; hiding now keeps the file.
    b.engine.setLanVisible(false);
    expect(b.one().status).toBe("已完成");
    expect(b.one().error).toBeUndefined();
    expect(b.one().save).toBeTypeOf("function");
    await new Promise((r) => setImmediate(r));
    expect(store().size).toBe(1);
    expect(relay.outside.filter((s) => s.kind === "cancel")).toEqual([]);
  });

  it("a detached socket fails active transfers without a cancel signal", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    await a.engine.sendLanFile(fileOf(10), "dev-b");
    const before = a.sent.length;
    a.engine.attachLanSocket(null);
    expect(a.one()).toMatchObject({ status: "失败", error: "连接已断开，请重新发送" });
    expect(a.sent.length).toBe(before);
  });

  it("a socket attached again repeats the visibility", () => {
    const a = new FakeRelay().add("dev-a");
    const sent: string[] = [];
    a.engine.attachLanSocket({ webRtcSignal: (s) => sent.push(`${s.kind}:${s.payload}`) });
    expect(sent).toEqual(["presence:visible"]);
  });
});

describe("time-outs and connection failures", () => {
  const fake = () => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });

  it("an offer not answered in 120 s fails with the time-out text and cancels", async () => {
    fake();
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const b = relay.add("dev-b");
    await a.engine.sendLanFile(fileOf(10), "dev-b");
    await until(() => b.transfers().length === 1);
    await vi.advanceTimersByTimeAsync(119_000);
    expect(a.one().status).toBe("等待接收");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(a.one()).toMatchObject({ status: "失败", error: "等待超时，请检查设备是否在前台、网络隔离或防火墙设置" });
    expect(a.sent.at(-1)!.kind).toBe("cancel");
  });

  it("a receiver whose closing message never comes ends as 已完成 after 10 s and keeps the file", async () => {
    fake();
    const { b, channel, replies, store } = await scriptedSender(10);
    channel.send(bytesOf(10));
    await until(() => replies.length === 1);
    channel.send(JSON.stringify({ type: "end", hash: hashOf(bytesOf(10)) }));
    await until(() => replies.length === 2);
    expect(JSON.parse(replies[1])).toEqual({ type: "complete" });
    await vi.advanceTimersByTimeAsync(9_999);
    expect(FakePeer.made.filter((p) => p.closed).length).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(b.one().status).toBe("已完成");
    expect(FakePeer.made.find((p) => p.local?.type === "answer")!.closed).toBe(true);
    expect(store().size).toBe(1);
  });

  it("a failed connection ends the transfer with its own text and sends no cancel", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    await a.engine.sendLanFile(fileOf(10), "dev-b");
    FakePeer.made.at(-1)!.setState("failed");
    expect(a.one()).toMatchObject({ status: "失败", error: "无法直连，不会自动转为服务器中转" });
    expect(a.sent.filter((s) => s.kind === "cancel")).toEqual([]);
  });

  it("a disconnected connection has 15 s to come back", async () => {
    fake();
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    await a.engine.sendLanFile(fileOf(10), "dev-b");
    FakePeer.made.at(-1)!.setState("disconnected");
    await vi.advanceTimersByTimeAsync(15_000);
    expect(a.one().status).toBe("失败");
  });
});

describe("storage", () => {
  it.each([
    [1000, 900, 96, "浏览器剩余存储空间不足，请释放空间后重试"],
    [1000, 900, 95, undefined],
    [undefined, 900, 10_000, undefined],
  ])("quota %s, usage %s, an offer of %i bytes: %s", async (quota, usage, size, error) => {
    const b = new FakeRelay().add("dev-b");
    b.estimate = { quota, usage };
    offerTo(b, { name: "a", size, mime: "" });
    await until(() => b.transfers().length === 1);
    b.one().accept!();
    await until(() => b.one().status !== "等待接收");
    await new Promise((r) => setImmediate(r));
    if (error) expect(b.one()).toMatchObject({ status: "失败", error });
    else expect(b.one()).toMatchObject({ status: "连接中" });
  });

  it("without the origin-private file system accepting fails with its own text", async () => {
    const b = new FakeRelay().add("dev-b", { storageRoot: null });
    offerTo(b, { name: "a", size: 5, mime: "" });
    await until(() => b.transfers().length === 1);
    b.one().accept!();
    await until(() => b.one().status === "失败");
    expect(b.one().error).toBe("当前环境不支持流式存储，请使用 HTTPS 和新版浏览器");
  });

  it("removing a record deletes its entry", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const b = relay.add("dev-b");
    await transfer(relay, a, b, fileOf(10));
    const files = b.root.dirs.get("velmio-lan")!.files;
    expect(files.size).toBe(1);
    b.engine.removeLanTransfer(b.one().id);
    expect(b.transfers()).toEqual([]);
    await until(() => files.size === 0, "the entry to go");
  });

  it("the sweep deletes only entries older than 24 hours that belong to no transfer here", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const b = relay.add("dev-b");
    await transfer(relay, a, b, fileOf(10));
    const dir = b.root.dirs.get("velmio-lan")!;
    const [mine] = [...dir.files.keys()];
    const hour = 3_600_000;
    const now = Date.now();
    const names = {
      old: `${now - 25 * hour}-aaaa`,
      recent: `${now - 23 * hour}-bbbb`,
      notNumbered: "notes-25h",
      zero: "0-cccc",
    };
    for (const name of Object.values(names)) dir.files.set(name, new Uint8Array(1));
    // This page's entry counts as known however old its time says it is.
    const ancient = dir.files.get(mine)!;
    await b.engine.sweepLanStorage();
    expect([...dir.files.keys()].sort()).toEqual([mine, names.recent, names.notNumbered, names.zero].sort());
    expect(ancient.length).toBe(10);
  });

  it("the sweep creates the directory when missing and ignores a store that fails", async () => {
    const b = new FakeRelay().add("dev-b");
    await b.engine.sweepLanStorage();
    expect(b.root.dirs.has("velmio-lan")).toBe(true);
    const broken = new FakeRelay().add("dev-c", { storageRoot: () => Promise.reject(new Error("gone")) });
    await expect(broken.engine.sweepLanStorage()).resolves.toBeUndefined();
  });

  it("resetting cancels, removes every record and its entry, and goes hidden", async () => {
    const relay = new FakeRelay();
    const a = relay.add("dev-a");
    const b = relay.add("dev-b");
    await transfer(relay, a, b, fileOf(10));
    await a.engine.sendLanFile(fileOf(10), "dev-b");
    b.engine.resetLanEngine();
    expect(b.transfers()).toEqual([]);
    expect(b.sent.filter((s) => s.kind === "presence").at(-1)!.payload).toBe("hidden");
    await until(() => b.root.dirs.get("velmio-lan")!.files.size === 0, "the entries to go");
    await until(() => statusOf(a)[1] === "已取消", "the sender to hear the cancel");
    expect(statusOf(a)).toEqual(["已完成", "已取消"]);
  });
});
