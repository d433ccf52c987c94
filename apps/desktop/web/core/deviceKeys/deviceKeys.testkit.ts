// Fakes for the key tests: the shell's identity-key file and a scripted chat server.
import { IDBFactory } from "fake-indexeddb";
import { vi } from "vitest";
import { apiBaseUrl } from "../api";

export interface ShellFake {
  /** The identity-key file's text, or null when there is none. */
  file: string | null;
  saves: number;
  /** The error text the next save answers with, once. */
  failNextSave: string | null;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
}

export function shellFake(): ShellFake {
  const shell: ShellFake = {
    file: null,
    saves: 0,
    failNextSave: null,
    async invoke(command, args) {
      await Promise.resolve();
      if (command === "load_identity_key") return shell.file;
      if (command === "save_identity_key") {
        shell.saves += 1;
        if (shell.failNextSave !== null) {
          const text = shell.failNextSave;
          shell.failNextSave = null;
          // The shell rejects with its plain error text.
          throw text;
        }
        shell.file = `${String(args?.secret)}\n${String(args?.public)}\n`;
        return null;
      }
      throw `unknown command ${command}`;
    },
  };
  return shell;
}

export interface ServedRequest {
  method: string;
  path: string;
  body: unknown;
  authorization: string | null;
}

/** A route answers with a Response, or with a body that is sent as JSON. */
export type Route = (request: ServedRequest) => unknown;

export const json = (status: number, body?: unknown) =>
  new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json" },
  });

/**
 * Stubs fetch with routes keyed "METHOD /path"; a route may answer a Response or a JSON body (200).
 * Unrouted requests answer 404.
 */
export function serveApi(routes: Record<string, Route>): ServedRequest[] {
  const log: ServedRequest[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit = {}) => {
      const headers = new Headers(init.headers);
      const request: ServedRequest = {
        method: init.method ?? "GET",
        path: url.slice(apiBaseUrl.length),
        body: typeof init.body === "string" ? (JSON.parse(init.body) as unknown) : (init.body ?? null),
        authorization: headers.get("Authorization"),
      };
      log.push(request);
      const route = routes[`${request.method} ${request.path}`];
      if (!route) return json(404, { error: "not_found" });
      const answer = await route(request);
      if (answer instanceof Response) return answer;
      return answer === undefined ? new Response(null, { status: 204 }) : json(200, answer);
    }),
  );
  return log;
}

export const requestLines = (log: ServedRequest[]) => log.map((r) => `${r.method} ${r.path}`);

/** A fresh, empty IndexedDB for the identity store. */
export function freshIndexedDb(): void {
  globalThis.indexedDB = new IDBFactory();
}
