import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { afterEach, describe, expect, it } from "vitest";
import { WebSocket } from "ws";
import { EnvelopeSchema, type Envelope } from "./generated/velmio/v1/envelope_pb.js";
import { LAN_PRESENCE_TTL_MS } from "./lan.js";
import { solve } from "./pow.js";
import { createTestServer, type TestServer } from "./server.js";

const ACCOUNTS = [
  { accountNumber: "30001", password: "pw-a", displayName: "甲", avatarId: 1 },
  { accountNumber: "30002", password: "pw-b", displayName: "乙", avatarId: 2 },
];

let server: TestServer | null = null;
let now = 1_000_000;
const sockets: WebSocket[] = [];
afterEach(async () => {
  for (const s of sockets.splice(0)) s.close();
  await server?.close();
  server = null;
});

async function call(method: string, path: string, token?: string, body?: unknown) {
  const response = await fetch(server!.apiBase + path, {
    method,
    headers: { "content-type": "application/json", ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

async function signIn(accountNumber: string, password: string, deviceName: string) {
  const { body: challenge } = await call("POST", "/auth/pow/challenge", undefined, {});
  const pow = { challengeId: challenge.challengeId, nonce: solve(challenge) };
  const { body } = await call("POST", "/auth/login", undefined, {
    accountNumber,
    password,
    deviceName,
    platform: "LINUX",
    pow,
  });
  return body as { accessToken: string; deviceId: string };
}

/** An authenticated socket and the envelopes it receives. */
async function socketOf(token: string) {
  const ws = new WebSocket(server!.apiBase.replace("http", "ws") + "/ws");
  sockets.push(ws);
  const got: Envelope[] = [];
  ws.on("message", (data) => got.push(fromBinary(EnvelopeSchema, new Uint8Array(data as Buffer))));
  await new Promise((resolve) => ws.once("open", resolve));
  const send = (body: Envelope["body"]) =>
    ws.send(toBinary(EnvelopeSchema, create(EnvelopeSchema, { protocolVersion: 1, body })));
  send({ case: "authenticate", value: { accessToken: token } as never });
  await until(() => got.some((e) => e.body.case === "authenticated"));
  return { got, send };
}

async function until(check: () => boolean) {
  const end = Date.now() + 15_000;
  while (!check() && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
  expect(check()).toBe(true);
}

const signalFields = (targetDeviceId: string, kind: string, payload = "") => ({
  conversationId: "lan-v1",
  targetDeviceId,
  transferId: "t1",
  kind,
  payload,
  senderDeviceId: "",
});
const signal = (targetDeviceId: string, kind: string, payload = "") => ({
  case: "webRtcSignal" as const,
  value: signalFields(targetDeviceId, kind, payload) as never,
});

async function twoDevices() {
  server = await createTestServer({ powDifficulty: 4, accounts: ACCOUNTS, conversations: false, now: () => now });
  const a = await signIn("30001", "pw-a", "Linux (desk)");
  const b = await signIn("30002", "pw-b", "Linux (laptop)");
  return { a, b };
}

describe("LAN presence and devices", () => {
  it("lists the other visible devices with their name, user and platform, until they go quiet", async () => {
    const { a, b } = await twoDevices();
    expect(await call("POST", "/lan/presence", a.accessToken, { visible: true })).toEqual({
      status: 200,
      body: { visible: true },
    });
    expect((await call("GET", "/lan/devices", a.accessToken)).body).toEqual({ devices: [] });
    await call("POST", "/lan/presence", b.accessToken, { visible: true });
    expect((await call("GET", "/lan/devices", b.accessToken)).body.devices).toEqual([
      { deviceId: a.deviceId, name: "Linux (desk)", displayName: "甲", platform: "LINUX" },
    ]);
    now += LAN_PRESENCE_TTL_MS;
    expect((await call("GET", "/lan/devices", b.accessToken)).body.devices).toEqual([]);
  });

  it.each([
    ["no token", undefined, { visible: true }, 401],
    ["no flag", "token", {}, 400],
    ["a flag that is not boolean", "token", { visible: "yes" }, 400],
  ])("refuses a presence post with %s", async (_, token, body, status) => {
    const { a } = await twoDevices();
    expect((await call("POST", "/lan/presence", token && a.accessToken, body)).status).toBe(status);
    expect((await call("GET", "/lan/devices")).status).toBe(401);
  });

  it("relays signals to the target device with the sender filled in, and a hidden presence unlists", async () => {
    const { a, b } = await twoDevices();
    const sa = await socketOf(a.accessToken);
    const sb = await socketOf(b.accessToken);
    await call("POST", "/lan/presence", a.accessToken, { visible: true });
    sb.send({ ...signal(a.deviceId, "offer", '{"sdp":"x"}') });
    // A claimed sender is replaced by the real one.
    sb.send({
      ...signal(a.deviceId, "cancel"),
      value: { ...signalFields(a.deviceId, "cancel"), senderDeviceId: "forged" } as never,
    });
    await until(() => sa.got.filter((e) => e.body.case === "webRtcSignal").length === 2);
    const relayed = sa.got
      .filter((e) => e.body.case === "webRtcSignal")
      .map((e) => e.body.value as never as Record<string, string>);
    expect(relayed.map((s) => [s.kind, s.senderDeviceId, s.payload])).toEqual([
      ["offer", b.deviceId, '{"sdp":"x"}'],
      ["cancel", b.deviceId, ""],
    ]);
    sa.send(signal("", "presence", "hidden"));
    for (let i = 0; i < 20; i += 1) {
      if ((await call("GET", "/lan/devices", b.accessToken)).body.devices.length === 0) break;
      await new Promise((r) => setTimeout(r, 10));
    }
    expect((await call("GET", "/lan/devices", b.accessToken)).body.devices).toEqual([]);
    expect(sb.got.filter((e) => e.body.case === "webRtcSignal")).toEqual([]);
  });

  it.each([
    ["never announced itself", async () => {}],
    [
      "went quiet",
      async (a: { accessToken: string }) => {
        await call("POST", "/lan/presence", a.accessToken, { visible: true });
        now += LAN_PRESENCE_TTL_MS;
      },
    ],
    [
      "posted that it is hidden",
      async (a: { accessToken: string }) => {
        await call("POST", "/lan/presence", a.accessToken, { visible: true });
        await call("POST", "/lan/presence", a.accessToken, { visible: false });
      },
    ],
  ])("drops a targeted signal to a device that %s, and relays once it is listed", async (_, setUp) => {
    const { a, b } = await twoDevices();
    const sa = await socketOf(a.accessToken);
    const sb = await socketOf(b.accessToken);
    await setUp(a);
    sb.send(signal(a.deviceId, "offer", '{"sdp":"dropped"}'));
    await call("POST", "/lan/presence", a.accessToken, { visible: true });
    sb.send(signal(a.deviceId, "offer", '{"sdp":"relayed"}'));
    await until(() => sa.got.some((e) => e.body.case === "webRtcSignal"));
    // The socket keeps order, so the dropped one would have come first.
    expect(
      sa.got.flatMap((e) =>
        e.body.case === "webRtcSignal" ? [(e.body.value as never as { payload: string }).payload] : [],
      ),
    ).toEqual(['{"sdp":"relayed"}']);
  });

  it("relays a presence signal to the devices in the sender's LAN list, not to the sender's own others", async () => {
    const { a, b } = await twoDevices();
    const a2 = await signIn("30001", "pw-a", "Linux (laptop)");
    const [sa, sa2, sb] = await Promise.all([
      socketOf(a.accessToken),
      socketOf(a2.accessToken),
      socketOf(b.accessToken),
    ]);
    await call("POST", "/lan/presence", b.accessToken, { visible: true });
    sa.send(signal("", "presence", "visible"));
    const presences = (s: { got: Envelope[] }) =>
      s.got.flatMap((e) =>
        e.body.case === "webRtcSignal"
          ? [[(e.body.value as never as { senderDeviceId: string }).senderDeviceId, e.body.value.payload]]
          : [],
      );
    await until(() => presences(sb).length === 1);
    // The sender's second device is not on the LAN list yet; once it is, it hears the next one.
    await call("POST", "/lan/presence", a2.accessToken, { visible: true });
    sa.send(signal("", "presence", "hidden"));
    await until(() => presences(sa2).length === 1);
    await until(() => presences(sb).length === 2);
    expect(presences(sb)).toEqual([
      [a.deviceId, "visible"],
      [a.deviceId, "hidden"],
    ]);
    // The socket keeps order, so a relayed "visible" would have come first.
    expect(presences(sa2)).toEqual([[a.deviceId, "hidden"]]);
    expect(presences(sa)).toEqual([]);
  });

  it("never relays a targeted signal back to the sending device", async () => {
    const { a } = await twoDevices();
    const sa = await socketOf(a.accessToken);
    await call("POST", "/lan/presence", a.accessToken, { visible: true });
    sa.send(signal(a.deviceId, "offer", "{}"));
    await new Promise((r) => setTimeout(r, 50));
    expect(sa.got.filter((e) => e.body.case === "webRtcSignal")).toEqual([]);
  });
});
