// The native peer connections on the real program: the main page opens two
// of them against each other through the lan_peer_* commands and events,
// moves a full 64 KiB message each way as raw bodies and through the
// connections' ports, and closes them.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { readdirSync, readlinkSync } from "node:fs";
import { AppSession, skipUnlessBuilt, sleep, startApp, velmioBin, waitFor } from "../lib/harness.ts";
import { pageCall, programPid } from "../lib/app.ts";

const entries = (dir: string) => readdirSync(dir).length;

/**
 * The process's descriptors a peer could hold: sockets, pipes, event and memory files. Files under /proc
 * and /sys are left out: the engine opens its memory-pressure readings (meminfo, the cgroup's limits)
 * once, when it first watches memory, which may fall between the two counts.
 */
const peerDescriptors = (pid: number) =>
  readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    try {
      return !/^\/(proc|sys)\//.test(readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      return false; // closed meanwhile
    }
  }).length;

/**
 * Page code that makes two connections `a` and `b`, each one's candidates going to the other, with
 * `call` (a JSON command), `open` (the connections whose channel opened) and `ipc` in scope; the
 * listeners take the handler ids from `firstHandler` on.
 */
const twoPeers = (firstHandler: number) => `const ipc = window.__VELMIO_IPC__;
       const call = async (command, body) => {
         const res = await fetch("ipc://localhost/" + command, { method: "POST", body: JSON.stringify(body ?? {}),
           headers: { "content-type": "application/json", "x-velmio-invoke-key": ipc.key } });
         if (!res.ok) throw new Error(command + ": " + await res.text());
         return res.json();
       };
       const open = new Set();
       let a, b;
       const on = async (event, id, fn) => { ipc.handlers.set(id, fn); await call("plugin:event|listen", { event, handler: id }); };
       await on("lan-peer-candidate", ${firstHandler}, (p) => call("lan_peer_add_ice_candidate", { peerId: p.peerId === a ? b : a,
         candidate: p.candidate, sdpMid: p.sdpMid, sdpMLineIndex: p.sdpMLineIndex }));
       await on("lan-peer-open", ${firstHandler + 1}, (p) => open.add(p.peerId));
       a = await call("lan_peer_create");
       b = await call("lan_peer_create");`;

const skip = skipUnlessBuilt();

interface Exchange {
  candidates: string[];
  toB: number[];
  toA: string;
  states: string[];
  closes: unknown[];
}

describe("LAN peer connections on the real program", { skip }, () => {
  let app: AppSession;
  before(async () => (app = await startApp({ env: { VELMIO_LAN_ICE_ADDRESSES: "127.0.0.1" }, label: "main" })));
  after(() => app?.stop());

  it("connects two peers and carries 65,536 bytes and text both ways", async () => {
    const r = await app.evalAsync<Exchange>(
      `const ipc = window.__VELMIO_IPC__;
       const call = async (command, body, headers = {}) => {
         const raw = body instanceof Uint8Array;
         const res = await fetch("ipc://localhost/" + command, { method: "POST", body: raw ? body : JSON.stringify(body ?? {}),
           headers: { "content-type": raw ? "application/octet-stream" : "application/json", "x-velmio-invoke-key": ipc.key, ...headers } });
         if (!res.ok) throw new Error(command + ": " + await res.text());
         return (res.headers.get("content-type") || "").startsWith("application/octet-stream") ? new Uint8Array(await res.arrayBuffer()) : res.json();
       };
       const seen = { candidates: [], states: [], open: new Set() };
       const on = async (event, id, fn) => { ipc.handlers.set(id, fn); await call("plugin:event|listen", { event, handler: id }); };
       let a, b;
       await on("lan-peer-candidate", 7101, (p) => {
         seen.candidates.push(p.candidate);
         const other = p.peerId === a ? b : a;
         call("lan_peer_add_ice_candidate", { peerId: other, candidate: p.candidate, sdpMid: p.sdpMid, sdpMLineIndex: p.sdpMLineIndex });
       });
       await on("lan-peer-open", 7102, (p) => seen.open.add(p.peerId));
       await on("lan-peer-state", 7103, (p) => seen.states.push(p.state));
       const until = async (test) => { const end = performance.now() + 60000; while (!test() && performance.now() < end) await new Promise((r) => setTimeout(r, 10)); if (!test()) throw new Error("timed out"); };
       a = await call("lan_peer_create");
       b = await call("lan_peer_create");
       const offer = await call("lan_peer_create_offer", { peerId: a });
       await call("lan_peer_set_remote_description", { peerId: b, type: "offer", sdp: offer });
       const answer = await call("lan_peer_create_answer", { peerId: b });
       await call("lan_peer_set_remote_description", { peerId: a, type: "answer", sdp: answer });
       await until(() => seen.open.size === 2);
       const big = new Uint8Array(65536).map((_, i) => (i * 31 + (i >> 8)) & 0xff);
       await call("lan_peer_send", big, { "x-velmio-peer": a, "x-velmio-kind": "binary" });
       await call("lan_peer_send", new TextEncoder().encode('{"type":"ack","bytes":65536}'), { "x-velmio-peer": b, "x-velmio-kind": "text" });
       const got = await call("lan_peer_receive", { peerId: b });
       const text = await call("lan_peer_receive", { peerId: a });
       // The other side's close is what b receives next.
       const afterClose = call("lan_peer_receive", { peerId: b });
       await call("lan_peer_close", { peerId: a });
       const closes = [await afterClose];
       await call("lan_peer_close", { peerId: b });
       const same = got.length === 65536 && got.every((v, i) => v === big[i]);
       return { candidates: seen.candidates, toB: same ? [65536] : Array.from(got.slice(0, 8)), toA: text.text, states: seen.states, closes };`,
    );
    assert.ok(r.candidates.length > 0);
    for (const c of r.candidates) assert.match(c, /127\.0\.0\.1 \d+ typ host/);
    assert.deepEqual(r.toB, [65536]);
    assert.equal(r.toA, '{"type":"ack","bytes":65536}');
    assert.ok(r.states.includes("connected"), r.states.join());
    assert.deepEqual(r.closes, [{ closed: true }]);
  });

  it("carries 65,536 bytes and text both ways through the connections' ports", async () => {
    const r = await app.evalAsync<{ toB: number[]; toA: string[]; afterClose: string[]; refused: string[] }>(
      `${twoPeers(7301)}
       const until = async (test) => { const end = performance.now() + 60000; while (!test() && performance.now() < end) await new Promise((r) => setTimeout(r, 10)); if (!test()) throw new Error("timed out"); };
       const ports = window.__VELMIO_IPC_PORT__;
       const refused = [];
       await ports.open("lan_peer_port", { peerId: "peer-999" }).catch((e) => refused.push(String(e)));
       const portA = await ports.open("lan_peer_port", { peerId: a });
       await ports.open("lan_peer_port", { peerId: a }).catch((e) => refused.push(String(e)));
       const plain = await fetch("ipc://localhost/lan_peer_port", { method: "POST", body: JSON.stringify({ peerId: b }),
         headers: { "content-type": "application/json", "x-velmio-invoke-key": ipc.key } });
       refused.push(await plain.json());
       const portB = await ports.open("lan_peer_port", { peerId: b });
       const atA = [], atB = [];
       portA.onmessage = (tag, data) => atA.push(String.fromCharCode(tag) + " " + new TextDecoder().decode(data));
       portB.onmessage = (tag, data) => atB.push([tag, data]);
       await call("lan_peer_set_remote_description", { peerId: b, type: "offer", sdp: await call("lan_peer_create_offer", { peerId: a }) });
       await call("lan_peer_set_remote_description", { peerId: a, type: "answer", sdp: await call("lan_peer_create_answer", { peerId: b }) });
       await until(() => open.size === 2);
       const big = new Uint8Array(65536).map((_, i) => (i * 31 + (i >> 8)) & 0xff);
       const sent = [portA.send(0x62, big), portB.send(0x74, new TextEncoder().encode('{"type":"ack","bytes":65536}'))];
       if (sent.includes(false)) throw new Error("a send was refused");
       await until(() => atB.length === 1 && atA.length === 1);
       const [tag, data] = atB[0];
       const got = new Uint8Array(data);
       const same = tag === 0x62 && got.length === 65536 && got.every((v, i) => v === big[i]);
       // The other side's close is what b's port brings next.
       await call("lan_peer_close", { peerId: a });
       await until(() => atB.length === 2);
       const afterClose = atB.slice(1).map(([t, d]) => String.fromCharCode(t) + d.byteLength);
       await call("lan_peer_close", { peerId: b });
       return { toB: same ? [65536] : Array.from(got.slice(0, 8)), toA: atA, afterClose, refused };`,
    );
    assert.deepEqual(r.toB, [65536]);
    assert.deepEqual(r.toA, ['t {"type":"ack","bytes":65536}']);
    assert.deepEqual(r.afterClose, ["c0"]);
    assert.deepEqual(r.refused, [
      "no such peer connection",
      "the connection has its port already",
      "the command lan_peer_port is called through the page's ports",
    ]);
  });

  it("closes the page's peers when it reloads, leaving no descriptor or thread behind", async () => {
    const pid = programPid(app.dirs, velmioBin);
    const connectPair = `${twoPeers(7201)}
       await call("lan_peer_set_remote_description", { peerId: b, type: "offer", sdp: await call("lan_peer_create_offer", { peerId: a }) });
       await call("lan_peer_set_remote_description", { peerId: a, type: "answer", sdp: await call("lan_peer_create_answer", { peerId: b }) });
       const end = performance.now() + 60000;
       while (open.size < 2 && performance.now() < end) await new Promise((r) => setTimeout(r, 10));
       if (open.size < 2) throw new Error("the pair did not connect");
       return [a, b];`;
    const reload = async () => {
      await app.driver.navigate().refresh();
      await app.waitForGlobal("__VELMIO_IPC__");
    };
    // The first pair makes what the process keeps (GStreamer, the certificate, its thread pools).
    await app.evalAsync<string[]>(connectPair);
    await reload();
    // Closed connections stop within a second; idle pool threads take a little longer.
    const counts = () => ({ fds: peerDescriptors(pid), threads: entries(`/proc/${pid}/task`) });
    await sleep(3000);
    const before = counts();
    const ids = await app.evalAsync<string[]>(connectPair);
    await reload();
    for (const id of ids) {
      const sent = await pageCall(app, "lan_peer_send", {}, { bytes: [1], headers: { "x-velmio-peer": id } });
      assert.deepEqual([sent.status, sent.rejected], [400, "no such peer connection"], id);
    }
    const after = await waitFor(
      "the reloaded page's peers to be gone",
      async () => {
        const now = counts();
        return now.fds <= before.fds && now.threads <= before.threads ? now : undefined;
      },
      30000,
    ).catch(counts);
    assert.ok(after.fds <= before.fds && after.threads <= before.threads, JSON.stringify({ before, after }));
  });

  it("refuses a message over 65,536 bytes and a JSON array body", async () => {
    const id = (await pageCall(app, "lan_peer_create")).resolved as string;
    const big = await pageCall(
      app,
      "lan_peer_send",
      {},
      { bytes: new Array(65537).fill(1), headers: { "x-velmio-peer": id } },
    );
    assert.equal(big.status, 400);
    const json = await pageCall(app, "lan_peer_send", [1, 2, 3], { headers: { "x-velmio-peer": id } });
    assert.deepEqual([json.status, json.rejected], [400, "the message must be sent as raw bytes"]);
    await pageCall(app, "lan_peer_close", { peerId: id });
  });
});
