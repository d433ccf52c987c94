// Helpers for the specs of the framework's test program: starting it, and
// calls through its page's own client (window.fwCall).
import { AppSession, fwTestApp, startApp, type StartOptions } from "./harness.ts";

/** The framework's test program under WebDriver, ready once its page script has run. */
export const startFwTestApp = (options: Partial<StartOptions> = {}) =>
  startApp({ bin: fwTestApp, readyGlobal: "fwReady", ...options });

/** How the page's client saw one call. */
export interface FwCallResult {
  ok: boolean;
  status: number;
  type: string;
  value: unknown;
  /** The fetch itself failed (no answer at all). */
  failed?: string;
}

/** What the page's client takes besides the body: extra headers, another invoke key, or none at all. */
interface FwCallOptions {
  headers?: Record<string, string>;
  key?: string;
  noKey?: boolean;
}

/** Calls `command` with a JSON body through the page's own client. */
export const fwCall = (app: AppSession, command: string, body: unknown = {}, options: FwCallOptions = {}) =>
  app.evalAsync<FwCallResult>(`const [c, b, o] = args; return window.fwCall(c, b, o);`, command, body, options);
