import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { afterEach, describe, expect, it } from "vitest";
import { WebSocket } from "ws";
import { EnvelopeSchema } from "./generated/velmio/v1/envelope_pb.js";
import { leadingZeroBits } from "../../../libs/wire/pow.js";
import { powDigest, solve } from "./pow.js";
import { createTestServer, type TestServer, type TestServerOptions } from "./server.js";

const ORIGIN = "velmio://localhost";
const ACCOUNT = { accountNumber: "20001", password: "pw-one", displayName: "甲", avatarId: 1 };

let server: TestServer | null = null;
afterEach(async () => {
  await server?.close();
  server = null;
});

async function start(options: TestServerOptions = {}) {
  server = await createTestServer({ powDifficulty: 4, accounts: [ACCOUNT], conversations: false, ...options });
  return server;
}

async function post(path: string, body?: unknown, headers: Record<string, string> = {}) {
  const response = await fetch(server!.apiBase + path, {
    method: "POST",
    headers: { origin: ORIGIN, "content-type": "application/json", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { response, status: response.status, body: text ? JSON.parse(text) : null };
}

async function solved() {
  const { body } = await post("/auth/pow/challenge", {});
  return { challenge: body, pow: { challengeId: body.challengeId, nonce: solve(body) } };
}

async function signIn() {
  const { pow } = await solved();
  const reply = await post("/auth/login", {
    accountNumber: "20001",
    password: "pw-one",
    deviceName: "d",
    platform: "WINDOWS",
    clientKind: "NATIVE",
    pow,
  });
  expect(reply.status).toBe(200);
  return reply.body as {
    accessToken: string;
    refreshToken: string;
    sessionId: string;
    deviceId: string;
    user: { id: string };
  };
}

describe("proof of work and login", () => {
  it("issues a sha256 challenge of the configured difficulty", async () => {
    await start({ powDifficulty: 6 });
    const { challenge, pow } = await solved();
    expect(challenge).toMatchObject({ algorithm: "sha256", difficulty: 6 });
    expect(leadingZeroBits(powDigest(challenge.payload, pow.nonce))).toBeGreaterThanOrEqual(6);
  });

  it("logs in with a solved challenge and answers the session without secrets of others", async () => {
    await start();
    const session = await signIn();
    expect(session).toMatchObject({ user: { accountNumber: "20001", displayName: "甲" } });
    expect(session.accessToken).toBeTruthy();
    expect(session.refreshToken).toBeTruthy();
    expect(session).not.toHaveProperty("user.password");
  });

  it.each([
    ["a spent challenge", async (pow: { challengeId: string; nonce: number }) => pow, true],
    ["an unknown challenge", async () => ({ challengeId: "nope", nonce: 0 }), false],
    ["a missing solution", async () => undefined, false],
  ])("refuses %s with pow_insufficient", async (_name, make, spendFirst) => {
    await start();
    const { pow } = await solved();
    if (spendFirst) await post("/auth/login", { accountNumber: "20001", password: "pw-one", pow });
    const reply = await post("/auth/login", { accountNumber: "20001", password: "pw-one", pow: await make(pow) });
    expect(reply.status).toBe(400);
    expect(reply.body).toEqual({ error: "pow_insufficient" });
  });

  it("refuses a wrong nonce and an expired challenge", async () => {
    let now = 1_000_000;
    await start({ powDifficulty: 16, now: () => now });
    const { challenge } = await solved();
    let wrong = 0;
    while (leadingZeroBits(powDigest(challenge.payload, wrong)) >= 16) wrong += 1;
    expect(
      (
        await post("/auth/login", {
          accountNumber: "20001",
          password: "pw-one",
          pow: { challengeId: challenge.challengeId, nonce: wrong },
        })
      ).body,
    ).toEqual({ error: "pow_insufficient" });
    const late = await solved();
    now += 10 * 60_000;
    expect((await post("/auth/login", { accountNumber: "20001", password: "pw-one", pow: late.pow })).body).toEqual({
      error: "pow_insufficient",
    });
  });

  it("answers invalid_credentials, then rate_limited after five failures", async () => {
    await start();
    for (let i = 0; i < 5; i += 1) {
      const { pow } = await solved();
      const reply = await post("/auth/login", { accountNumber: "20001", password: "bad", pow });
      expect(reply).toMatchObject({ status: 401, body: { error: "invalid_credentials" } });
    }
    const { pow } = await solved();
    expect(await post("/auth/login", { accountNumber: "20001", password: "pw-one", pow })).toMatchObject({
      status: 429,
      body: { error: "rate_limited" },
    });
  });
});

describe("refresh and logout", () => {
  it("rotates the refresh token; the old one races within the grace window and is refused after it", async () => {
    let now = 5_000_000;
    await start({ now: () => now, refreshGraceMs: 1000 });
    const first = await signIn();
    const rotated = await post("/auth/refresh", { refreshToken: first.refreshToken });
    expect(rotated.status).toBe(200);
    expect(rotated.body.refreshToken).not.toBe(first.refreshToken);
    expect(rotated.body.accessToken).not.toBe(first.accessToken);
    expect(rotated.body).toMatchObject({ sessionId: first.sessionId, user: { id: first.user.id } });

    const raced = await post("/auth/refresh", { refreshToken: first.refreshToken });
    expect(raced.body).toEqual({ error: "refresh_raced" });
    expect([401, 403]).not.toContain(raced.status);

    now += 1001;
    expect(await post("/auth/refresh", { refreshToken: first.refreshToken })).toMatchObject({
      status: 401,
      body: { error: "invalid_refresh_token" },
    });
    expect((await post("/auth/refresh", { refreshToken: rotated.body.refreshToken })).status).toBe(200);
  });

  it("logout ends the session: the access and refresh tokens stop working", async () => {
    await start();
    const session = await signIn();
    const out = await post("/auth/logout", undefined, { authorization: `Bearer ${session.accessToken}` });
    expect(out.status).toBe(204);
    expect((await post("/auth/logout", undefined, { authorization: `Bearer ${session.accessToken}` })).body).toEqual({
      error: "unauthorized",
    });
    expect((await post("/auth/refresh", { refreshToken: session.refreshToken })).status).toBe(401);
  });
});

describe("CORS", () => {
  it("echoes the origin with credentials on successes and errors", async () => {
    await start();
    for (const path of ["/auth/pow/challenge", "/auth/login", "/no/such/route"]) {
      const { response } = await post(path, {});
      expect(response.headers.get("access-control-allow-origin")).toBe(ORIGIN);
      expect(response.headers.get("access-control-allow-credentials")).toBe("true");
    }
  });

  it("answers a preflight with the requested headers", async () => {
    await start();
    const response = await fetch(server!.apiBase + "/auth/logout", {
      method: "OPTIONS",
      headers: {
        origin: ORIGIN,
        "access-control-request-method": "POST",
        "access-control-request-headers": "authorization,content-type",
      },
    });
    expect(response.status).toBe(204);
    expect(response.headers.get("access-control-allow-origin")).toBe(ORIGIN);
    expect(response.headers.get("access-control-allow-headers")).toBe("authorization,content-type");
    expect(response.headers.get("access-control-allow-methods")).toContain("POST");
  });
});

function envelope(body: unknown): Uint8Array {
  return toBinary(EnvelopeSchema, create(EnvelopeSchema, { protocolVersion: 1, body } as never));
}

function openSocket(): Promise<{
  ws: WebSocket;
  next: () => Promise<ReturnType<typeof fromBinary<typeof EnvelopeSchema>>>;
  closed: Promise<number>;
}> {
  const ws = new WebSocket(server!.apiBase.replace(/^http/, "ws") + "/ws", { origin: ORIGIN });
  const queue: Uint8Array[] = [];
  const waiters: Array<(b: Uint8Array) => void> = [];
  ws.on("message", (data) => {
    const bytes = new Uint8Array(data as Buffer);
    const waiter = waiters.shift();
    if (waiter) waiter(bytes);
    else queue.push(bytes);
  });
  const closed = new Promise<number>((resolve) => ws.on("close", (code) => resolve(code)));
  const next = () =>
    new Promise<Uint8Array>((resolve) => {
      const queued = queue.shift();
      if (queued) resolve(queued);
      else waiters.push(resolve);
    }).then((b) => fromBinary(EnvelopeSchema, b));
  return new Promise((resolve, reject) => {
    ws.on("open", () => resolve({ ws, next, closed }));
    ws.on("error", reject);
  });
}

describe("WebSocket", () => {
  it("authenticates with the access token, then delivers pushed envelopes; drop-sockets closes it", async () => {
    await start();
    const session = await signIn();
    const { ws, next, closed } = await openSocket();
    ws.send(envelope({ case: "authenticate", value: { accessToken: session.accessToken } }));
    const hello = await next();
    expect(hello.body).toMatchObject({
      case: "authenticated",
      value: { userId: session.user.id, deviceId: session.deviceId },
    });

    const pushed = Buffer.from(envelope({ case: "contactsChanged", value: {} })).toString("base64");
    const control = await fetch(server!.origin + "/__control/push", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ userId: session.user.id, envelopeBase64: pushed }),
    });
    expect(await control.json()).toEqual({ delivered: 1 });
    expect((await next()).body.case).toBe("contactsChanged");

    await fetch(server!.origin + "/__control/drop-sockets", {
      method: "POST",
      body: JSON.stringify({ userId: session.user.id }),
    });
    await closed;
    expect(server!.sockets.online(session.user.id)).toBe(false);
  });

  it.each([
    ["a wrong token", { case: "authenticate", value: { accessToken: "wrong" } }, "unauthorized"],
    ["another first frame", { case: "typing", value: {} }, "authentication_required"],
  ])("refuses %s with an error envelope and a close", async (_name, first, code) => {
    await start();
    const { ws, next, closed } = await openSocket();
    ws.send(envelope(first));
    expect((await next()).body).toMatchObject({ case: "error", value: { code } });
    expect(await closed).toBe(4001);
  });
});

describe("control interface", () => {
  it("fail-next answers the next matching API request with the given error, once", async () => {
    await start();
    await fetch(server!.origin + "/__control/fail-next", {
      method: "POST",
      body: JSON.stringify({ status: 503, error: "maintenance", path: "/auth/pow/challenge" }),
    });
    expect(await post("/auth/pow/challenge", {})).toMatchObject({ status: 503, body: { error: "maintenance" } });
    expect((await post("/auth/pow/challenge", {})).status).toBe(200);
  });

  it("bad-reply answers a path 200 with the given body until it is switched off", async () => {
    await start();
    const control = (body: unknown) =>
      fetch(server!.origin + "/__control/bad-reply", { method: "POST", body: JSON.stringify(body) });
    const challenge = () => fetch(server!.apiBase + "/auth/pow/challenge", { method: "POST", body: "{}" });
    await control({ path: "/auth/pow/challenge", text: "<html>down</html>", contentType: "text/html" });
    await control({ path: "/auth/login", text: "null" });
    for (let i = 0; i < 2; i += 1) {
      const r = await challenge();
      expect([r.status, r.headers.get("content-type"), await r.text()]).toEqual([
        200,
        "text/html",
        "<html>down</html>",
      ]);
    }
    await control({ path: "/auth/pow/challenge" });
    expect((await (await challenge()).json()) as object).toHaveProperty("challengeId");
    expect(await post("/auth/login", {})).toMatchObject({ status: 200, body: null });
    await control({});
    expect((await post("/auth/login", {})).status).toBe(400);
  });

  it("expire-access makes bearer requests fail with 401 until a refresh", async () => {
    await start();
    const session = await signIn();
    await fetch(server!.origin + "/__control/expire-access", { method: "POST", body: "{}" });
    expect((await post("/auth/logout", undefined, { authorization: `Bearer ${session.accessToken}` })).status).toBe(
      401,
    );
    const refreshed = await post("/auth/refresh", { refreshToken: session.refreshToken });
    expect(
      (await post("/auth/logout", undefined, { authorization: `Bearer ${refreshed.body.accessToken}` })).status,
    ).toBe(204);
  });

  it("expire-access with a path expires the tokens only when a request on that path comes", async () => {
    await start();
    const session = await signIn();
    const bearer = { authorization: `Bearer ${session.accessToken}` };
    await fetch(server!.origin + "/__control/expire-access", {
      method: "POST",
      body: JSON.stringify({ path: "/auth/logout" }),
    });
    // Other requests are still served with the old token, until the logout expires it.
    const devices = () => fetch(server!.apiBase + "/lan/devices", { headers: { origin: ORIGIN, ...bearer } });
    expect((await devices()).status).toBe(200);
    expect((await post("/auth/logout", undefined, bearer)).status).toBe(401);
    const refreshed = await post("/auth/refresh", { refreshToken: session.refreshToken });
    expect((await post("/auth/logout", undefined, bearer)).status).toBe(401);
    expect(
      (await post("/auth/logout", undefined, { authorization: `Bearer ${refreshed.body.accessToken}` })).status,
    ).toBe(204);
  });

  it("requests lists the API requests answered, with their status, and clear empties it", async () => {
    await start();
    await fetch(server!.origin + "/__control/fail-next", {
      method: "POST",
      body: JSON.stringify({ status: 503, path: "/auth/pow/challenge" }),
    });
    await post("/auth/pow/challenge", {});
    await post("/auth/pow/challenge", {});
    await post("/no/such/path?a=1", {});
    const log = async (body: unknown) =>
      (await (
        await fetch(server!.origin + "/__control/requests", { method: "POST", body: JSON.stringify(body) })
      ).json()) as { requests: unknown[] };
    const expected = [
      { method: "POST", path: "/auth/pow/challenge", query: "", status: 503 },
      { method: "POST", path: "/auth/pow/challenge", query: "", status: 200 },
      { method: "POST", path: "/no/such/path", query: "?a=1", status: 404 },
    ];
    expect((await log({})).requests).toEqual(expected);
    expect((await log({ clear: true })).requests).toEqual(expected);
    expect((await log({})).requests).toEqual([]);
  });
});
