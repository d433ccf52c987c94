import { ApiError, UNREADABLE_REPLY } from "./apiError";
import type { AuthSession } from "./records";
import { sessionReply } from "./replies";
import { urlComponent } from "./text";

export { ApiError } from "./apiError";

export { randomUuid } from "./ids";
export type { AuthSession } from "./records";

const DEFAULT_API_BASE = "http://127.0.0.1:27800/api/v1";

function configuredBase(): string {
  // Written out in full so the bundler substitutes the build setting.
  const raw: string | undefined = import.meta.env?.VITE_VELMIO_API_BASE;
  return raw && raw.trim() !== "" ? raw.trim() : DEFAULT_API_BASE;
}

/** The chat server's API base, without trailing slashes. */
export const apiBaseUrl: string = configuredBase().replace(/\/+$/, "");

/** Tokens live in page memory only: never in web storage, cookies or the shell. */
const tokenStore: { accessToken: string | null; nativeRefreshToken: string | null } = {
  accessToken: null,
  nativeRefreshToken: null,
};

export function clearTokens(): void {
  tokenStore.accessToken = null;
  tokenStore.nativeRefreshToken = null;
}

export function setAccessToken(token: string | null): void {
  tokenStore.accessToken = token;
}

export function getAccessToken(): string | null {
  return tokenStore.accessToken;
}

/** The refresh token kept at this moment (tests and diagnostics). */
export function getRefreshToken(): string | null {
  return tokenStore.nativeRefreshToken;
}

/** Whether the API base lies on another origin than the page. */
function isCrossOrigin(base: string = apiBaseUrl): boolean {
  if (typeof window === "undefined" || !window.location) return false;
  try {
    const resolved = new URL(base, window.location.href);
    return resolved.origin !== window.location.origin;
  } catch {
    return false;
  }
}

/** The fetch credentials mode for a request to the API. */
export function credentialsFor(sendCookies?: boolean): RequestCredentials {
  if (sendCookies === false) return "omit";
  return isCrossOrigin() ? "include" : "same-origin";
}

/**
 * Builds an API path with every interpolated value percent-encoded as one path segment, so an id can
 * never add segments, a query or a fragment: apiPath`/conversations/${id}/messages`. A lone surrogate
 * (which percent-encoding refuses) goes as U+FFFD.
 */
export function apiPath(strings: TemplateStringsArray, ...values: Array<string | number | bigint>): string {
  let out = strings[0] ?? "";
  values.forEach((value, i) => {
    out += urlComponent(String(value)) + (strings[i + 1] ?? "");
  });
  return out;
}

export interface ApiRequestOptions {
  method?: string;
  body?: unknown;
  authenticated?: boolean;
  sendCookies?: boolean;
  signal?: AbortSignal;
}

const unreadable = Symbol("unreadable");

/** The parsed body; null when there is none, `unreadable` when it is not JSON or could not be read. */
async function readJson(response: Response): Promise<unknown> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    return unreadable;
  }
  if (text === "") return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return unreadable;
  }
}

function errorCode(status: number, body: unknown): string {
  if (body && typeof body === "object" && !Array.isArray(body)) {
    const code = (body as { error?: unknown }).error;
    if (typeof code === "string") return code;
  }
  return `HTTP_${status}`;
}

/** Sends one JSON request to the API; a 401 leads to one shared refresh and one retry. */
export async function apiRequest<T = unknown>(path: string, options: ApiRequestOptions = {}): Promise<T> {
  const authenticated = options.authenticated ?? true;
  let sentToken: string | null = null;
  const send = async (): Promise<{ response: Response; body: unknown }> => {
    const headers: Record<string, string> = {};
    if (options.body !== undefined) headers["Content-Type"] = "application/json";
    const token = tokenStore.accessToken;
    sentToken = token;
    if (authenticated && token) headers.Authorization = `Bearer ${token}`;
    const init: RequestInit = {
      method: options.method ?? "GET",
      credentials: credentialsFor(options.sendCookies),
      headers,
    };
    if (options.body !== undefined) init.body = JSON.stringify(options.body);
    if (options.signal) init.signal = options.signal;
    const response = await fetch(apiBaseUrl + path, init);
    const body = await readJson(response);
    return { response, body };
  };

  let { response, body } = await send();
  if (response.status === 401 && authenticated && tokenStore.accessToken) {
    // A request sent before another one's refresh finished retries with the new token
    // instead of refreshing again (each refresh replaces the tokens).
    if (tokenStore.accessToken === sentToken) await refreshSession();
    ({ response, body } = await send());
  }
  if (response.ok) {
    if (body === unreadable) throw new ApiError(response.status, UNREADABLE_REPLY);
    return body as T;
  }
  throw new ApiError(response.status, errorCode(response.status, body));
}

/** Keeps the tokens of a login or refresh reply, once the reply holds all the page needs. */
function takeTokens(body: unknown): AuthSession {
  const { accessToken, refreshToken, session } = sessionReply(body);
  tokenStore.accessToken = accessToken;
  tokenStore.nativeRefreshToken = refreshToken;
  return session;
}

export interface PowSolution {
  challengeId: string;
  nonce: number;
}

export interface LoginInput {
  accountNumber: string;
  password: string;
  deviceName: string;
  platform: string;
  deviceId?: string | undefined;
  pow?: PowSolution | undefined;
}

export async function login(input: LoginInput): Promise<AuthSession> {
  const body: Record<string, unknown> = {
    accountNumber: input.accountNumber,
    password: input.password,
    deviceName: input.deviceName,
    platform: input.platform,
    clientKind: "NATIVE",
  };
  if (input.deviceId) body.deviceId = input.deviceId;
  if (input.pow) body.pow = { challengeId: input.pow.challengeId, nonce: input.pow.nonce };
  const result = await apiRequest("/auth/login", { method: "POST", body, authenticated: false });
  return takeTokens(result);
}

let refreshInFlight: Promise<AuthSession> | null = null;

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function refreshWithRetries(): Promise<AuthSession> {
  for (let attempt = 0; ; attempt += 1) {
    try {
      const result = await apiRequest("/auth/refresh", {
        method: "POST",
        body: { refreshToken: tokenStore.nativeRefreshToken },
        authenticated: false,
        sendCookies: false,
      });
      return takeTokens(result);
    } catch (error) {
      const raced = error instanceof ApiError && error.code === "refresh_raced";
      if (!raced || attempt >= 2) throw error;
      await delay(250 * (attempt + 1));
    }
  }
}

/** One refresh at a time for the whole page: concurrent callers share it. */
export function refreshSession(): Promise<AuthSession> {
  if (refreshInFlight) return refreshInFlight;
  const running = refreshWithRetries().finally(() => {
    if (refreshInFlight === running) refreshInFlight = null;
  });
  refreshInFlight = running;
  return running;
}

export async function logout(): Promise<void> {
  try {
    await apiRequest("/auth/logout", { method: "POST", sendCookies: false });
  } finally {
    clearTokens();
  }
}
