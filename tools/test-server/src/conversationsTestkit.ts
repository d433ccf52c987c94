// A stand-alone HTTP host for the conversation routes, for tests: the bearer
// token is the user id, and pushes are recorded per user.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import {
  registerConversationRoutes,
  type ConversationPush,
  type ConversationStore,
  type RouteHandler,
  type Router,
  type ServerUser,
} from "./conversations";

interface Route {
  method: string;
  parts: string[];
  handler: RouteHandler;
}

export class SimpleRouter implements Router {
  readonly routes: Route[] = [];
  add(method: string, pattern: string, handler: RouteHandler): void {
    this.routes.push({ method, parts: pattern.split("/").filter(Boolean), handler });
  }
  match(method: string, pathname: string): { handler: RouteHandler; params: Record<string, string> } | null {
    const segments = pathname.split("/").filter(Boolean);
    for (const route of this.routes) {
      if (route.method !== method || route.parts.length !== segments.length) continue;
      const params: Record<string, string> = {};
      let ok = true;
      route.parts.forEach((part, i) => {
        if (part.startsWith(":")) params[part.slice(1)] = decodeURIComponent(segments[i]);
        else if (part !== segments[i]) ok = false;
      });
      if (ok) return { handler: route.handler, params };
    }
    return null;
  }
}

export interface Testkit {
  baseUrl: string;
  store: ConversationStore;
  pushes: Array<{ userId: string; event: ConversationPush }>;
  onPush: Set<(userId: string, event: ConversationPush) => void>;
  requests: Array<{ method: string; path: string }>;
  /** Makes the next `count` requests matching the predicate fail with 500 after they ran. */
  failAfter(predicate: (method: string, path: string) => boolean, count?: number): void;
  close(): Promise<void>;
  now: { value: number | null };
}

export async function startTestkit(users: ServerUser[]): Promise<Testkit> {
  const byId = new Map(users.map((u) => [u.id, u]));
  const pushes: Testkit["pushes"] = [];
  const onPush: Testkit["onPush"] = new Set();
  const requests: Testkit["requests"] = [];
  const now = { value: null as number | null };
  const router = new SimpleRouter();
  const store = registerConversationRoutes(router, {
    user: (id) => byId.get(id),
    userByAccount: (n) => users.find((u) => u.accountNumber === n),
    online: () => true,
    push: (userId, event) => {
      pushes.push({ userId, event });
      for (const listener of onPush) listener(userId, event);
    },
    now: () => now.value ?? Date.now(),
  });
  const failures: Array<{ predicate: (m: string, p: string) => boolean; count: number }> = [];
  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      void (async () => {
        const url = new URL(req.url ?? "/", "http://localhost");
        const method = req.method ?? "GET";
        requests.push({ method, path: url.pathname + url.search });
        const auth = req.headers.authorization ?? "";
        const userId = auth.startsWith("Bearer ") && byId.has(auth.slice(7)) ? auth.slice(7) : undefined;
        const text = Buffer.concat(chunks).toString("utf8");
        let body: unknown = null;
        try {
          body = text === "" ? null : JSON.parse(text);
        } catch {
          body = null;
        }
        const found = router.match(method, url.pathname);
        let status = 404;
        let out: unknown = { error: "not_found" };
        if (found) {
          const answer = await found.handler({ userId, params: found.params, query: url.searchParams, body });
          status = answer.status;
          out = answer.body;
        }
        const failure = failures.find((f) => f.count > 0 && f.predicate(method, url.pathname + url.search));
        if (failure) {
          failure.count -= 1;
          status = 500;
          out = { error: "injected_failure" };
        }
        res.writeHead(status, { "content-type": "application/json" });
        res.end(JSON.stringify(out));
      })();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as AddressInfo).port;
  return {
    baseUrl: `http://127.0.0.1:${port}`,
    store,
    pushes,
    onPush,
    requests,
    now,
    failAfter: (predicate, count = 1) => failures.push({ predicate, count }),
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}

/** A JSON client like the page's: bearer token, errors with `status` and the server's code as message. */
export function clientFor(baseUrl: string, userId: string) {
  return async (path: string, options: { method?: string; body?: unknown; signal?: AbortSignal } = {}) => {
    const response = await fetch(baseUrl + path, {
      method: options.method ?? "GET",
      headers: {
        authorization: `Bearer ${userId}`,
        ...(options.body !== undefined ? { "content-type": "application/json" } : {}),
      },
      body: options.body !== undefined ? JSON.stringify(options.body) : undefined,
      signal: options.signal,
    });
    const text = await response.text();
    const body = text === "" ? null : (JSON.parse(text) as unknown);
    if (response.ok) return body;
    const code = (body as { error?: unknown } | null)?.error;
    const error = new Error(typeof code === "string" ? code : `HTTP_${response.status}`) as Error & { status: number };
    error.status = response.status;
    throw error;
  };
}
