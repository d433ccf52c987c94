// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiBaseUrl, clearTokens, getAccessToken } from "../core/api";
import { AppRoot, REFRESH_INTERVAL_MS } from "./AppRoot";
import type { SignedInViewProps } from "../core/session";
import { getLoginPassword, setLoginPassword } from "../core/deviceKeys";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });

let challenges: number;
let refreshStatus: number;
let loginBodies: Array<Record<string, unknown>>;
let logoutAnswer: () => Promise<Response>;
let loginReply: (() => Response) | null;

beforeEach(() => {
  challenges = 0;
  refreshStatus = 200;
  loginBodies = [];
  logoutAnswer = async () => new Response(null, { status: 204 });
  loginReply = null;
  sessionStorage.clear();
  vi.useFakeTimers({ shouldAdvanceTime: false });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      const path = url.slice(apiBaseUrl.length);
      if (path === "/auth/pow/challenge") {
        challenges += 1;
        return json(200, { challengeId: `c${challenges}`, algorithm: "sha256", payload: "p", difficulty: 0 });
      }
      if (path === "/auth/login") {
        loginBodies.push(JSON.parse(init.body as string));
        if (loginReply) return loginReply();
        return json(200, {
          accessToken: "a",
          refreshToken: "r",
          sessionId: "s1",
          deviceId: "d",
          user: { id: "u1", displayName: "甲", avatarId: 1, accountNumber: "1001" },
        });
      }
      if (path === "/auth/logout") return logoutAnswer();
      if (path === "/auth/refresh")
        return json(
          refreshStatus,
          refreshStatus === 200
            ? {
                accessToken: "a2",
                refreshToken: "r2",
                sessionId: "s1",
                deviceId: "d",
                user: { id: "u1", displayName: "甲", avatarId: 1, accountNumber: "1001" },
              }
            : { error: "refresh_revoked" },
        );
      return json(404, { error: "not_found" });
    }),
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  clearTokens();
});

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function setValue(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

async function signIn(container: HTMLElement) {
  await flush(10);
  expect(container.querySelector(".pow-line")!.textContent).toBe("已通过安全验证");
  const [account, password] = Array.from(container.querySelectorAll<HTMLInputElement>("input"));
  act(() => {
    setValue(account, "  1001 ");
    setValue(password, " secret ");
  });
  await act(async () => {
    container.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  });
  await flush(10);
}

// Stands in for the chat view: shows whose session the root handed over.
function SignedInStub({ auth }: SignedInViewProps) {
  return <p>{auth.user.displayName}</p>;
}

describe("AppRoot session", () => {
  let container: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    container = document.createElement("div");
    document.body.appendChild(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root.unmount());
    container.remove();
  });

  it("logs in with the trimmed account, the untouched password and the solution", async () => {
    act(() => root.render(<AppRoot platform="desktop" SignedInView={SignedInStub} />));
    await signIn(container);
    expect(loginBodies[0]).toMatchObject({
      accountNumber: "1001",
      password: " secret ",
      platform: "LINUX",
      clientKind: "NATIVE",
      deviceName: "Linux (计算机)",
      pow: { challengeId: "c1", nonce: 0 },
    });
    expect(typeof loginBodies[0].deviceId).toBe("string");
    expect(container.querySelector(".app-shell.authenticated")!.textContent).toContain("甲");
    expect(getLoginPassword()).toBe(" secret ");
  });

  it("a signed-in view that throws while drawing leaves the frame and its failure text, not an empty window", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    function Broken(): never {
      throw new Error("cannot draw");
    }
    act(() => root.render(<AppRoot platform="desktop" SignedInView={Broken} />));
    await signIn(container);
    expect(container.querySelector('[role="alert"]')?.textContent).toBe("页面显示失败重试");
    expect(container.querySelector(".desktop-titlebar")).not.toBeNull();
    vi.mocked(console.error).mockRestore();
  });

  it("a refresh refused with 403 ends the session and starts a fresh challenge", async () => {
    act(() => root.render(<AppRoot platform="desktop" SignedInView={SignedInStub} />));
    await signIn(container);
    sessionStorage.setItem("velmio:password-lock-state:u1", "locked");
    refreshStatus = 403;
    await flush(REFRESH_INTERVAL_MS);
    await flush(10);
    expect(container.querySelector(".login-page")).not.toBeNull();
    expect(getAccessToken()).toBeNull();
    expect(getLoginPassword()).toBeNull();
    expect(sessionStorage.getItem("velmio:password-lock-state:u1")).toBeNull();
    expect(challenges).toBe(2);
    expect(container.querySelector(".pow-line")!.textContent).toBe("已通过安全验证");
  });

  it.each([
    ["answered", 200],
    ["failed", 500],
  ])("signing out keeps the chat view until the logout is %s, then solves a new challenge", async (_n, status) => {
    function WithSignOut({ auth, signOut }: SignedInViewProps) {
      return (
        <button type="button" className="sign-out" onClick={() => void signOut()}>
          退出 {auth.user.displayName}
        </button>
      );
    }
    let settle: () => void = () => undefined;
    logoutAnswer = () =>
      new Promise((resolve) => (settle = () => resolve(json(status, status === 200 ? {} : { error: "boom" }))));
    act(() => root.render(<AppRoot platform="desktop" SignedInView={WithSignOut} />));
    await signIn(container);
    await act(async () => container.querySelector<HTMLButtonElement>(".sign-out")!.click());
    await flush(10);
    expect(container.querySelector(".app-shell.authenticated")).not.toBeNull();
    expect(challenges).toBe(1);
    expect(vi.mocked(fetch).mock.calls.map((c) => (c[0] as string).slice(apiBaseUrl.length))).toContain("/auth/logout");
    settle();
    await flush(10);
    expect(container.querySelector(".login-page")).not.toBeNull();
    expect(getAccessToken()).toBeNull();
    expect(challenges).toBe(2);
  });

  it("a refresh failing with 500 keeps the session", async () => {
    act(() => root.render(<AppRoot platform="desktop" SignedInView={SignedInStub} />));
    await signIn(container);
    refreshStatus = 500;
    await flush(REFRESH_INTERVAL_MS);
    expect(container.querySelector(".app-shell.authenticated")).not.toBeNull();
    expect(getAccessToken()).toBe("a");
  });

  it.each([
    ["an HTML page", () => new Response("<html><body>502</body></html>", { status: 200 })],
    ["cut-off JSON", () => new Response('{"accessToken":"a","user":{"id"', { status: 200 })],
    ["null", () => json(200, null)],
    ["numbers for the user and the token", () => json(200, { user: 5, accessToken: 7 })],
  ])(
    "a login answered with %s shows the failure text, stays signed out, and the next good answer signs in",
    async (_name, reply) => {
      setLoginPassword(null);
      act(() => root.render(<AppRoot platform="desktop" SignedInView={SignedInStub} />));
      loginReply = reply;
      await signIn(container);
      expect(container.querySelector(".login-error-slot")!.textContent).toBe(
        "登录失败：无法连接服务端或服务端发生错误",
      );
      expect(container.querySelector(".app-shell.authenticated")).toBeNull();
      expect(getAccessToken()).toBeNull();
      expect(getLoginPassword()).toBeNull();
      expect(challenges).toBe(2);
      const typed = Array.from(container.querySelectorAll<HTMLInputElement>("input")).map((i) => i.value);
      expect(typed).toEqual(["  1001 ", " secret "]);

      loginReply = null;
      await signIn(container);
      expect(container.querySelector(".app-shell.authenticated")!.textContent).toContain("甲");
      expect(getAccessToken()).toBe("a");
    },
  );

  it("a refresh answered with a page that is not JSON keeps the session and its token", async () => {
    act(() => root.render(<AppRoot platform="desktop" SignedInView={SignedInStub} />));
    await signIn(container);
    vi.mocked(fetch).mockImplementation(async () => new Response("<html>maintenance</html>", { status: 200 }));
    await flush(REFRESH_INTERVAL_MS);
    expect(container.querySelector(".app-shell.authenticated")!.textContent).toContain("甲");
    expect(getAccessToken()).toBe("a");
  });
});
