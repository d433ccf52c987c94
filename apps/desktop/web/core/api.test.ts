import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ApiError,
  apiBaseUrl,
  apiPath,
  apiRequest,
  clearTokens,
  getAccessToken,
  getRefreshToken,
  login,
  logout,
  refreshSession,
  setAccessToken,
} from "./api";
import { UNEXPECTED_REPLY, UNREADABLE_REPLY } from "./apiError";
import { randomUuid } from "./ids";

type Handler = (url: string, init: RequestInit) => Response | Promise<Response>;

const json = (status: number, body: unknown) =>
  new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json" },
  });

const session = (n: number) => ({
  accessToken: `access-${n}`,
  refreshToken: `refresh-${n}`,
  sessionId: "s1",
  deviceId: "d1",
  user: { id: "u1", displayName: "A", avatarId: 1, accountNumber: "100" },
});

let calls: Array<{ url: string; init: RequestInit }>;
function serve(handler: Handler) {
  calls = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return handler(url, init);
    }),
  );
}
const path = (url: string) => url.slice(apiBaseUrl.length);
const authOf = (init: RequestInit) => (init.headers as Record<string, string>).Authorization;

async function signIn() {
  serve(() => json(200, session(0)));
  await login({ accountNumber: "100", password: "pw", deviceName: "dev", platform: "WINDOWS" });
}

beforeEach(() => clearTokens());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("shared refresh on 401", () => {
  it("four concurrent 401s cause one refresh and four retries", async () => {
    await signIn();
    let refreshes = 0;
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    serve(async (url, init) => {
      if (path(url) === "/auth/refresh") {
        refreshes += 1;
        await gate;
        return json(200, session(1));
      }
      return authOf(init) === "Bearer access-1" ? json(200, { ok: url }) : json(401, { error: "unauthorized" });
    });
    const requests = ["/a", "/b", "/c", "/d"].map((p) => apiRequest(p));
    await vi.waitFor(() => expect(calls.filter((c) => path(c.url) !== "/auth/refresh")).toHaveLength(4));
    release();
    const results = await Promise.all(requests);
    expect(refreshes).toBe(1);
    expect(results).toHaveLength(4);
    expect(calls.filter((c) => authOf(c.init) === "Bearer access-1")).toHaveLength(4);
    const refreshCall = calls.find((c) => path(c.url) === "/auth/refresh")!;
    expect(JSON.parse(refreshCall.init.body as string)).toEqual({ refreshToken: "refresh-0" });
    expect(refreshCall.init.credentials).toBe("omit");
    expect(authOf(refreshCall.init)).toBeUndefined();
    expect(getRefreshToken()).toBe("refresh-1");
  });

  it("a 401 that comes back after another request's refresh finished retries with the new token, refreshing no more", async () => {
    await signIn();
    let refreshes = 0;
    let releaseSlow!: () => void;
    const slowAnswer = new Promise<void>((resolve) => (releaseSlow = resolve));
    serve(async (url, init) => {
      if (path(url) === "/auth/refresh") {
        refreshes += 1;
        return json(200, session(refreshes));
      }
      if (authOf(init) === "Bearer access-1") return json(200, { ok: url });
      // The slow request was sent with the old token; its 401 arrives after the refresh.
      if (path(url) === "/slow") await slowAnswer;
      return json(401, { error: "unauthorized" });
    });
    const slow = apiRequest("/slow");
    await apiRequest("/fast");
    releaseSlow();
    await expect(slow).resolves.toEqual({ ok: `${apiBaseUrl}/slow` });
    expect(refreshes).toBe(1);
    expect(getAccessToken()).toBe("access-1");
  });

  it("a retry answered 401 again is thrown without a second refresh", async () => {
    await signIn();
    serve((url) => (path(url) === "/auth/refresh" ? json(200, session(1)) : json(401, { error: "token_expired" })));
    const error = await apiRequest("/x").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status: 401, code: "token_expired", message: "token_expired" });
    expect(calls.map((c) => path(c.url))).toEqual(["/x", "/auth/refresh", "/x"]);
  });

  it("a failed refresh reaches the caller and keeps the tokens", async () => {
    await signIn();
    serve((url) => (path(url) === "/auth/refresh" ? json(403, { error: "refresh_revoked" }) : json(401, {})));
    await expect(apiRequest("/x")).rejects.toMatchObject({ status: 403, code: "refresh_revoked" });
    expect(getAccessToken()).toBe("access-0");
  });

  it("an unauthenticated request never carries the token and never refreshes", async () => {
    await signIn();
    serve(() => json(401, { error: "nope" }));
    await expect(apiRequest("/open", { authenticated: false })).rejects.toMatchObject({ status: 401 });
    expect(calls).toHaveLength(1);
    expect(authOf(calls[0].init)).toBeUndefined();
  });
});

describe("refresh_raced back-off", () => {
  it("raced twice then succeeding waits 750 ms in all", async () => {
    vi.useFakeTimers();
    setAccessToken("old");
    let attempts = 0;
    serve(() => (++attempts <= 2 ? json(409, { error: "refresh_raced" }) : json(200, session(2))));
    let settled = false;
    const result = refreshSession().then((s) => {
      settled = true;
      return s;
    });
    await vi.advanceTimersByTimeAsync(749);
    expect(settled).toBe(false);
    expect(attempts).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    await expect(result).resolves.toMatchObject({ sessionId: "s1" });
    expect(attempts).toBe(3);
    expect(getAccessToken()).toBe("access-2");
  });

  it("raced three times fails with that code after three requests", async () => {
    vi.useFakeTimers();
    serve(() => json(409, { error: "refresh_raced" }));
    const result = refreshSession().catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(1000);
    expect(await result).toMatchObject({ code: "refresh_raced" });
    expect(calls).toHaveLength(3);
  });

  it("each attempt reads the refresh token kept at that moment", async () => {
    await signIn();
    vi.useFakeTimers();
    const sent: string[] = [];
    serve((url, init) => {
      if (path(url) === "/auth/login") return json(200, session(7));
      sent.push(JSON.parse(init.body as string).refreshToken);
      return sent.length === 1 ? json(409, { error: "refresh_raced" }) : json(200, session(8));
    });
    const result = refreshSession();
    await vi.advanceTimersByTimeAsync(0);
    // A newer refresh token is stored while the first attempt waits out its back-off.
    await login({ accountNumber: "1", password: "p", deviceName: "d", platform: "WINDOWS" });
    await vi.advanceTimersByTimeAsync(250);
    await result;
    expect(sent).toEqual(["refresh-0", "refresh-7"]);
  });
});

describe("responses and errors", () => {
  it.each([
    ["204", () => new Response(null, { status: 204 }), null],
    ["empty 200", () => new Response("", { status: 200 }), null],
    ["json 200", () => json(200, { a: 1 }), { a: 1 }],
  ])("%s returns its body or null", async (_name, make, expected) => {
    serve(make);
    await expect(apiRequest("/x")).resolves.toEqual(expected);
  });

  it.each([
    ["HTML 502", () => new Response("<html>bad gateway</html>", { status: 502 }), 502, "HTTP_502"],
    ["error not a text", () => json(400, { error: 42 }), 400, "HTTP_400"],
    ["error array body", () => json(409, ["x"]), 409, "HTTP_409"],
    ["server code", () => json(429, { error: "rate_limited" }), 429, "rate_limited"],
  ])("%s gives the matching ApiError", async (_name, make, status, code) => {
    serve(make);
    await expect(apiRequest("/x")).rejects.toMatchObject({ name: "ApiError", status, code, message: code });
  });

  it.each([
    ["an HTML page", () => new Response("<!doctype html><html>maintenance</html>", { status: 200 })],
    ["cut-off JSON", () => new Response('{"conversations":[{"id":"c1"', { status: 200 })],
    [
      "a body that breaks off",
      () => new Response(new ReadableStream({ pull: (c) => c.error(new TypeError("network")) }), { status: 200 }),
    ],
  ])("a success whose body is %s gives an ApiError of its own", async (_name, make) => {
    serve(make);
    await expect(apiRequest("/x")).rejects.toMatchObject({ name: "ApiError", status: 200, code: UNREADABLE_REPLY });
  });

  it("a network failure passes through unchanged", async () => {
    const failure = new TypeError("Failed to fetch");
    serve(() => {
      throw failure;
    });
    await expect(apiRequest("/x")).rejects.toBe(failure);
  });

  it("sends a JSON body with its content type", async () => {
    serve(() => json(200, {}));
    await apiRequest("/x", { method: "PUT", body: { a: 1 } });
    const init = calls[0].init;
    expect(init.method).toBe("PUT");
    expect(init.body).toBe('{"a":1}');
    expect((init.headers as Record<string, string>)["Content-Type"]).toBe("application/json");
  });
});

describe("session calls", () => {
  it("login sends the body in order and keeps tokens out of the session", async () => {
    serve(() => json(200, session(5)));
    const result = await login({
      accountNumber: "100",
      password: " pw ",
      deviceName: "dev",
      platform: "WINDOWS",
      deviceId: "dev-id",
      pow: { challengeId: "c", nonce: 7 },
    });
    expect(calls[0].init.body).toBe(
      JSON.stringify({
        accountNumber: "100",
        password: " pw ",
        deviceName: "dev",
        platform: "WINDOWS",
        clientKind: "NATIVE",
        deviceId: "dev-id",
        pow: { challengeId: "c", nonce: 7 },
      }),
    );
    expect(result).not.toHaveProperty("accessToken");
    expect(result).not.toHaveProperty("refreshToken");
    expect(getAccessToken()).toBe("access-5");
  });

  it("a login reply without a usable token and user is refused and stores no token", async () => {
    serve(() => json(200, { user: 5, accessToken: 7 }));
    const error = await login({ accountNumber: "100", password: "pw", deviceName: "dev", platform: "WINDOWS" }).catch(
      (e: unknown) => e,
    );
    expect(error).toMatchObject({ name: "ApiError", code: UNEXPECTED_REPLY });
    expect(getAccessToken()).toBeNull();
    expect(getRefreshToken()).toBeNull();
  });

  it.each([
    ["an HTML page", () => new Response("<html></html>", { status: 200 })],
    ["null", () => json(200, null)],
    ["a session without tokens", () => json(200, { ...session(1), accessToken: undefined, refreshToken: undefined })],
  ])("a refresh answered with %s fails and keeps the tokens held", async (_name, make) => {
    await signIn();
    serve(make);
    await expect(refreshSession()).rejects.toBeInstanceOf(ApiError);
    expect(getAccessToken()).toBe("access-0");
    expect(getRefreshToken()).toBe("refresh-0");
  });

  it("logout while the server can't be reached clears both tokens and rejects", async () => {
    await signIn();
    const failure = new TypeError("Failed to fetch");
    serve(() => {
      throw failure;
    });
    await expect(logout()).rejects.toBe(failure);
    expect(getAccessToken()).toBeNull();
    expect(getRefreshToken()).toBeNull();
  });
});

describe("ids and paths", () => {
  it("randomUuid is a version 4 UUID", () => {
    for (let i = 0; i < 50; i += 1) {
      const id = randomUuid();
      expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      expect(id[14]).toBe("4");
    }
  });

  it("apiPath percent-encodes every interpolated id", () => {
    expect(apiPath`/conversations/${"a/../b?x=1#f"}/messages`).toBe("/conversations/a%2F..%2Fb%3Fx%3D1%23f/messages");
    expect(apiPath`/files/${"plain-id"}/chunks/${3}`).toBe("/files/plain-id/chunks/3");
  });

  it("apiPath sends a lone surrogate as U+FFFD instead of throwing, and keeps a pair whole", () => {
    expect(apiPath`/conversations/${"a\uD800b"}`).toBe("/conversations/a%EF%BF%BDb");
    expect(apiPath`/conversations/${"\uDC00"}`).toBe("/conversations/%EF%BF%BD");
    expect(apiPath`/conversations/${"\uD83D\uDE00"}`).toBe("/conversations/%F0%9F%98%80");
  });
});
