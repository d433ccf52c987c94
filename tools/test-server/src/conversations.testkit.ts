// Helpers for tests that drive the real test server: signing in as a seeded user the way the page
// does (challenge, solved proof of work, password), calling the API with the bearer token, and the
// loopback /__control interface (failure injection, the request log, raw envelope pushes).
import { solvePow, type PowChallenge } from "../../../apps/desktop/web/core/pow";
import type { ChatMessage } from "../../../libs/wire/records.js";
import { conversationEnvelope, createTestServer, type TestServer } from "./server.js";
import { connectSocket } from "./socketClient.testkit.js";

/** The seeded accounts: the seeding opens one direct conversation between them, with two messages. */
export const TEST_ACCOUNTS = [
  { accountNumber: "10001", password: "alice-pass", displayName: "Alice", avatarId: 1 },
  { accountNumber: "10002", password: "bob-pass", displayName: "Bob", avatarId: 2 },
];

/** Low enough that solving takes a few milliseconds. */
const TEST_POW_DIFFICULTY = 4;

interface CallOptions {
  method?: string;
  body?: unknown;
}

/** A failed API call: the HTTP status, and the server's error code as message. */
export class CallError extends Error {
  constructor(
    readonly status: number,
    code: string,
  ) {
    super(code);
  }
}

/** One signed-in session of a seeded user, calling the API with its bearer token. */
export interface Actor {
  userId: string;
  accountNumber: string;
  password: string;
  accessToken: string;
  call<T = unknown>(path: string, options?: CallOptions): Promise<T>;
  send(conversationId: string, clientMessageId: string, text: string): Promise<ChatMessage>;
  /** Opens an authenticated socket, so the user counts as online; answers its closer. */
  connect(): Promise<() => Promise<void>>;
}

interface LoggedRequest {
  method: string;
  /** Path under the API prefix with its query, e.g. "/conversations/x/messages?afterSeq=3&limit=200". */
  path: string;
  status: number;
}

export interface Testkit {
  server: TestServer;
  apiBase: string;
  /** Signs a seeded account in; throws when the server refuses. */
  login(accountNumber: string): Promise<Actor>;
  /** Makes the next API request to `path` (any method) fail with `status` before it runs. */
  failNext(path: string, status?: number, error?: string): Promise<void>;
  /** The API requests answered since the log was last cleared, in order. */
  requests(): Promise<LoggedRequest[]>;
  clearRequests(): Promise<void>;
  /** Pushes a message envelope, as the server encodes it, to every socket of a user; answers how many got it. */
  pushMessage(userId: string, message: ChatMessage): Promise<number>;
  close(): Promise<void>;
}

async function json(response: Response): Promise<unknown> {
  const text = await response.text();
  return text === "" ? null : (JSON.parse(text) as unknown);
}

export async function startTestkit(): Promise<Testkit> {
  const server = await createTestServer({ powDifficulty: TEST_POW_DIFFICULTY, accounts: TEST_ACCOUNTS });

  const control = async (name: string, body: unknown = {}): Promise<unknown> => {
    const response = await fetch(`${server.origin}/__control/${name}`, { method: "POST", body: JSON.stringify(body) });
    const out = await json(response);
    if (!response.ok) throw new CallError(response.status, String((out as { error?: unknown } | null)?.error));
    return out;
  };

  const call = async <T>(token: string | null, path: string, options: CallOptions = {}): Promise<T> => {
    const headers: Record<string, string> = {};
    if (token) headers.authorization = `Bearer ${token}`;
    if (options.body !== undefined) headers["content-type"] = "application/json";
    const response = await fetch(server.apiBase + path, {
      method: options.method ?? "GET",
      headers,
      body: options.body !== undefined ? JSON.stringify(options.body) : undefined,
    });
    const body = await json(response);
    if (!response.ok) {
      const code = (body as { error?: unknown } | null)?.error;
      throw new CallError(response.status, typeof code === "string" ? code : `HTTP_${response.status}`);
    }
    return body as T;
  };

  const login = async (accountNumber: string): Promise<Actor> => {
    const account = TEST_ACCOUNTS.find((a) => a.accountNumber === accountNumber);
    if (!account) throw new Error(`no seeded account ${accountNumber}`);
    const challenge = await call<PowChallenge>(null, "/auth/pow/challenge", { method: "POST", body: {} });
    const pow = await solvePow(challenge);
    const session = await call<{ accessToken: string; user: { id: string } }>(null, "/auth/login", {
      method: "POST",
      body: { accountNumber, password: account.password, deviceName: "test actor", platform: "WINDOWS", pow },
    });
    const actor: Actor = {
      userId: session.user.id,
      accessToken: session.accessToken,
      accountNumber,
      password: account.password,
      call: (path, options) => call(session.accessToken, path, options),
      send: async (conversationId, clientMessageId, text) =>
        (
          await actor.call<{ message: ChatMessage }>(`/conversations/${encodeURIComponent(conversationId)}/messages`, {
            method: "POST",
            body: { clientMessageId, text },
          })
        ).message,
      connect: () => connectSocket(server.apiBase, session.accessToken),
    };
    return actor;
  };

  const readLog = async (clear: boolean): Promise<LoggedRequest[]> => {
    const { requests } = (await control("requests", { clear })) as {
      requests: Array<{ method: string; path: string; query: string; status: number }>;
    };
    return requests.map((r) => ({ method: r.method, path: r.path + r.query, status: r.status }));
  };

  return {
    server,
    apiBase: server.apiBase,
    login,
    failNext: async (path, status = 500, error = "injected_failure") =>
      void (await control("fail-next", { status, error, path })),
    requests: () => readLog(false),
    clearRequests: async () => void (await readLog(true)),
    pushMessage: async (userId, message) => {
      const bytes = conversationEnvelope({ kind: "new_message", message });
      const { delivered } = (await control("push", {
        userId,
        envelopeBase64: Buffer.from(bytes).toString("base64"),
      })) as {
        delivered: number;
      };
      return delivered;
    },
    close: () => server.close(),
  };
}
