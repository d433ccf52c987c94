// The page's API client, proof-of-work solver and socket client against the real test server.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WebSocket } from "ws";
import type { AppEvent } from "../../../apps/desktop/web/core/socket";
import { createTestServer, type TestServer } from "./server.js";

let server: TestServer;

beforeEach(async () => {
  server = await createTestServer({ powDifficulty: 8, conversations: false });
  vi.stubEnv("VITE_VELMIO_API_BASE", server.apiBase);
  vi.stubGlobal("WebSocket", WebSocket);
  vi.resetModules();
});
afterEach(async () => {
  vi.unstubAllEnvs();
  vi.unstubAllGlobals();
  await server.close();
});

describe("page client against the test server", () => {
  it("solves the challenge, logs in, refreshes, authenticates the socket and logs out", async () => {
    const api = await import("../../../apps/desktop/web/core/api");
    const pow = await import("../../../apps/desktop/web/core/pow");
    const { SocketClient } = await import("../../../apps/desktop/web/core/socket");
    expect(api.apiBaseUrl).toBe(server.apiBase);

    const solution = await pow.solvePow(await pow.fetchPowChallenge());
    const session = await api.login({
      accountNumber: "10001",
      password: "velmio-demo-1",
      deviceName: "Linux (test)",
      platform: "WINDOWS",
      deviceId: "dev-1",
      pow: solution,
    });
    expect(session.user.accountNumber).toBe("10001");

    // An expired access token: the next call refreshes once and retries.
    await fetch(server.origin + "/__control/expire-access", { method: "POST", body: "{}" });
    const before = api.getAccessToken();
    const refreshed = await Promise.all([api.refreshSession(), api.refreshSession()]);
    expect(refreshed[0]).toBe(refreshed[1]);
    expect(api.getAccessToken()).not.toBe(before);

    const events: AppEvent[] = [];
    const client = new SocketClient((e) => events.push(e));
    client.start();
    await vi.waitFor(() => expect(events).toContainEqual({ type: "authenticated" }), { timeout: 3000 });
    client.stop();

    await api.logout();
    expect(api.getAccessToken()).toBeNull();
  });

  it("a wrong password is an ApiError the login view turns into its text", async () => {
    const api = await import("../../../apps/desktop/web/core/api");
    const pow = await import("../../../apps/desktop/web/core/pow");
    const { loginErrorText } = await import("../../../apps/desktop/web/core/LoginView");
    const solution = await pow.solvePow(await pow.fetchPowChallenge());
    const error = await api
      .login({ accountNumber: "10001", password: "wrong", deviceName: "d", platform: "WINDOWS", pow: solution })
      .catch((e: unknown) => e);
    expect(error).toBeInstanceOf(api.ApiError);
    expect(loginErrorText(error)).toBe("号码或密码错误，请确认输入无误");
    const reused = await api
      .login({ accountNumber: "10001", password: "velmio-demo-1", deviceName: "d", platform: "WINDOWS", pow: solution })
      .catch((e: unknown) => e);
    expect(loginErrorText(reused)).toBe("安全验证未通过，已重新计算，请再次登录");
  });
});
