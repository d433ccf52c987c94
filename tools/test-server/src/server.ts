// The demo chat server used by tests and local runs: loopback only, state in memory.
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { existsSync } from "node:fs";
import {
  createServer,
  type IncomingHttpHeaders,
  type IncomingMessage,
  type Server,
  type ServerResponse,
} from "node:http";
import type { AddressInfo, Socket } from "node:net";
import { WebSocketServer, type WebSocket } from "ws";
import {
  EnvelopeSchema,
  FileDescriptorSchema,
  MessagePayloadSchema,
  NewMessageSchema,
  ProfileUpdatedSchema,
  ReceiptSchema,
  type Envelope,
} from "./generated/velmio/v1/envelope_pb.js";
import { DeviceKeyStore, registerDeviceKeyRoutes } from "./deviceKeys.js";
import { FileBody } from "./fileBody.js";
import { FileStore, registerFileRoutes } from "./files.js";
import { HttpError } from "./httpError.js";
import { LanPresence, registerLanRoutes } from "./lan.js";
import { PowIssuer } from "./pow.js";
import { DEMO_ACCOUNTS, Store, type DemoAccount, type Session } from "./store.js";
import type { ChatMessage, FileDescriptor, UserRecord } from "../../../libs/wire/records.js";
import type { ConversationPush } from "./conversations.js";

const API_PREFIX = "/api/v1";
const MAX_BODY_BYTES = 8 * 1024 * 1024;
const LOGIN_FAILURE_LIMIT = 5;
const LOGIN_FAILURE_WINDOW_MS = 60_000;

export interface CoreRequest {
  method: string;
  /** The path under the API prefix, e.g. "/auth/login". */
  path: string;
  params: Record<string, string>;
  query: URLSearchParams;
  headers: IncomingHttpHeaders;
  /** The JSON body, or null when there is none or it is not JSON. */
  body: unknown;
  rawBody: Buffer;
  /** The authenticated user, or undefined when the request carries no valid token. */
  userId: string | undefined;
  session: Session | undefined;
}

export interface CoreResponse {
  status: number;
  body?: unknown;
  headers?: Record<string, string>;
}

export type Handler = (request: CoreRequest) => CoreResponse | Promise<CoreResponse>;

interface Route {
  method: string;
  parts: string[];
  handler: Handler;
}

/** Routes by method and path; ":name" segments match one percent-decoded segment. */
export class Router {
  private readonly routes: Route[] = [];

  add(method: string, pattern: string, handler: Handler): void {
    this.routes.push({ method: method.toUpperCase(), parts: pattern.split("/").filter(Boolean), handler });
  }

  match(method: string, path: string): { handler: Handler; params: Record<string, string> } | null | "bad_path" {
    const segments = path.split("/").filter(Boolean);
    for (const route of this.routes) {
      if (route.method !== method || route.parts.length !== segments.length) continue;
      const params: Record<string, string> = {};
      let ok = true;
      for (let i = 0; i < segments.length && ok; i += 1) {
        const part = route.parts[i];
        if (part.startsWith(":")) {
          try {
            params[part.slice(1)] = decodeURIComponent(segments[i]);
          } catch {
            return "bad_path";
          }
        } else if (part !== segments[i]) ok = false;
      }
      if (ok) return { handler: route.handler, params };
    }
    return null;
  }
}

interface LiveSocket {
  ws: WebSocket;
  userId: string;
  deviceId: string;
}

/** Authenticated sockets by user. */
class SocketHub {
  private readonly byUser = new Map<string, Set<LiveSocket>>();
  add(socket: LiveSocket): void {
    let set = this.byUser.get(socket.userId);
    if (!set) this.byUser.set(socket.userId, (set = new Set()));
    set.add(socket);
  }

  remove(socket: LiveSocket): void {
    const set = this.byUser.get(socket.userId);
    if (!set?.delete(socket)) return;
    if (set.size === 0) this.byUser.delete(socket.userId);
  }

  online(userId: string): boolean {
    return (this.byUser.get(userId)?.size ?? 0) > 0;
  }

  /** Sends envelope bytes to every socket of a user; returns how many got them. */
  push(userId: string, bytes: Uint8Array): number {
    let count = 0;
    for (const socket of this.byUser.get(userId) ?? []) {
      if (socket.ws.readyState === socket.ws.OPEN) {
        socket.ws.send(bytes);
        count += 1;
      }
    }
    return count;
  }

  /** All sockets other than `except`, of one user, or with one device id. */
  select(filter: (s: LiveSocket) => boolean): LiveSocket[] {
    return [...this.byUser.values()].flatMap((set) => [...set].filter(filter));
  }

  drop(userId?: string): number {
    let count = 0;
    for (const [id, set] of this.byUser) {
      if (userId && id !== userId) continue;
      for (const socket of set) {
        socket.ws.terminate();
        count += 1;
      }
    }
    return count;
  }
}

interface ServerContext {
  store: Store;
  sockets: SocketHub;
  lan: LanPresence;
  router: Router;
  pow: PowIssuer;
}

export interface TestServerOptions {
  port?: number;
  powDifficulty?: number;
  accounts?: DemoAccount[];
  accessTtlMs?: number;
  refreshGraceMs?: number;
  /** Register the conversation routes when their module is present (default true). */
  conversations?: boolean;
  now?: () => number;
}

export interface TestServer extends ServerContext {
  keys: DeviceKeyStore;
  port: number;
  /** e.g. http://127.0.0.1:27800/api/v1 */
  apiBase: string;
  origin: string;
  users: UserRecord[];
  files: FileStore;
  close(): Promise<void>;
}

function isLoopback(address: string | undefined): boolean {
  return address === "127.0.0.1" || address === "::1" || address === "::ffff:127.0.0.1";
}

function corsHeaders(req: IncomingMessage): Record<string, string> {
  const origin = req.headers.origin;
  if (!origin) return {};
  return { "access-control-allow-origin": origin, "access-control-allow-credentials": "true", vary: "Origin" };
}

function send(req: IncomingMessage, res: ServerResponse, reply: CoreResponse): void {
  const headers: Record<string, string> = { ...corsHeaders(req), "cache-control": "no-store", ...reply.headers };
  if (reply.body === undefined || reply.status === 204) {
    res.writeHead(reply.status, headers);
    res.end();
    return;
  }
  if (reply.body instanceof FileBody) {
    const { handle, size } = reply.body;
    res.writeHead(reply.status, {
      "content-type": "application/octet-stream",
      "content-length": String(size),
      ...headers,
    });
    // The stream closes the file when it ends, fails, or is dropped with a connection that went away.
    const stream = handle.createReadStream({ highWaterMark: 1 << 20 });
    stream.once("error", () => res.destroy());
    res.once("close", () => stream.destroy());
    stream.pipe(res);
    return;
  }
  if (reply.body instanceof Uint8Array) {
    // A sized answer, as a file server gives one: the engine reads a chunked one several times slower.
    res.writeHead(reply.status, {
      "content-type": "application/octet-stream",
      "content-length": String(reply.body.byteLength),
      ...headers,
    });
    res.end(reply.body);
    return;
  }
  res.writeHead(reply.status, { "content-type": "application/json; charset=utf-8", ...headers });
  res.end(JSON.stringify(reply.body));
}

const fail = (status: number, error: string): CoreResponse => ({ status, body: { error } });

/** The answer of a login and of a refresh: the session's tokens and ids, and its user. */
const sessionReply = (session: Session, user: UserRecord | undefined): CoreResponse => ({
  status: 200,
  body: {
    accessToken: session.accessToken,
    refreshToken: session.refreshToken,
    sessionId: session.sessionId,
    deviceId: session.deviceId,
    user,
  },
});

function readBody(req: IncomingMessage): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    req.on("data", (chunk: Buffer) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new HttpError(413, "payload_too_large"));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function parseJson(raw: Buffer): unknown {
  if (raw.length === 0) return null;
  try {
    return JSON.parse(raw.toString("utf8")) as unknown;
  } catch {
    return null;
  }
}

function base64UrlBytes(value: unknown): Uint8Array {
  return typeof value === "string" ? new Uint8Array(Buffer.from(value, "base64url")) : new Uint8Array();
}

const big = (value: unknown): bigint => {
  try {
    return BigInt(typeof value === "number" || typeof value === "string" || typeof value === "bigint" ? value : 0);
  } catch {
    return 0n;
  }
};

/** The file descriptor of a file message as the envelope carries it. */
function fileValue(f: FileDescriptor) {
  return create(FileDescriptorSchema, {
    fileId: f.id,
    filename: f.filename,
    size: big(f.size),
    mime: f.mime,
    blake3: base64UrlBytes(f.blake3),
    chunkSize: big(f.chunkSize),
    chunkCount: big(f.chunkCount),
    noncePrefix: base64UrlBytes(f.noncePrefix),
    encryptionVersion: f.encryptionVersion,
    voiceDurationMs: f.voiceDurationMs,
    keyEnvelopes: f.keyEnvelopes.map((k) => ({
      deviceId: k.deviceId,
      ephemeralPublicKey: base64UrlBytes(k.ephemeralPublicKey),
      wrappedKey: base64UrlBytes(k.wrappedKey),
      nonce: base64UrlBytes(k.nonce),
    })),
  });
}

function newMessageValue(m: ChatMessage) {
  let payload;
  if (m.payloadKind === "FILE" && m.file) {
    payload = create(MessagePayloadSchema, { body: { case: "file", value: fileValue(m.file) } });
  } else if (m.payloadKind === "ENCRYPTED") {
    payload = create(MessagePayloadSchema, { body: { case: "encrypted", value: new Uint8Array([0]) } });
  } else if (typeof m.text === "string") {
    payload = create(MessagePayloadSchema, { body: { case: "plain", value: new TextEncoder().encode(m.text) } });
  }
  return create(NewMessageSchema, {
    id: m.id,
    conversationId: m.conversationId,
    senderUserId: m.senderUserId,
    senderDeviceId: m.senderDeviceId,
    clientMessageId: m.clientMessageId,
    seq: big(m.seq),
    payload,
    acceptedAt: m.acceptedAt,
    quote: m.quote ?? undefined,
  });
}

/** A conversation event as the envelope that the page receives. */
export function conversationEnvelope(event: ConversationPush): Uint8Array {
  let body: Envelope["body"];
  switch (event.kind) {
    case "contacts_changed":
      body = { case: "contactsChanged", value: {} as never };
      break;
    case "profile_updated": {
      const { id: userId, displayName, avatarId } = event.user;
      body = { case: "profileUpdated", value: create(ProfileUpdatedSchema, { userId, displayName, avatarId }) };
      break;
    }
    case "receipt":
      body = { case: "receipt", value: create(ReceiptSchema, { ...event.receipt, seq: big(event.receipt.seq) }) };
      break;
    case "new_message":
      body = { case: "newMessage", value: newMessageValue(event.message) };
      break;
  }
  return envelopeBytes(body);
}

function envelopeBytes(body: Envelope["body"]): Uint8Array {
  return toBinary(EnvelopeSchema, create(EnvelopeSchema, { protocolVersion: 1, body }));
}

function registerAuthRoutes(ctx: ServerContext): void {
  const { router, store, pow } = ctx;
  const failures = new Map<string, number[]>();

  router.add("POST", "/auth/pow/challenge", () => ({ status: 200, body: pow.issue() }));

  router.add("POST", "/auth/login", (req) => {
    const b = req.body as Record<string, unknown> | null;
    if (!b || typeof b !== "object" || typeof b.accountNumber !== "string" || typeof b.password !== "string") {
      return fail(400, "invalid_request");
    }
    if (!pow.verify(b.pow)) return fail(400, "pow_insufficient");
    const now = store.now();
    const recent = (failures.get(b.accountNumber) ?? []).filter((t) => now - t < LOGIN_FAILURE_WINDOW_MS);
    if (recent.length >= LOGIN_FAILURE_LIMIT) return fail(429, "rate_limited");
    const user = store.checkPassword(b.accountNumber, b.password);
    if (!user) {
      recent.push(now);
      failures.set(b.accountNumber, recent);
      return fail(401, "invalid_credentials");
    }
    failures.delete(b.accountNumber);
    const text = (value: unknown) => (typeof value === "string" ? value : undefined);
    const session = store.createSession(user.id, text(b.deviceId), {
      name: text(b.deviceName),
      platform: text(b.platform),
    });
    return sessionReply(session, user);
  });

  router.add("POST", "/auth/refresh", (req) => {
    const refreshToken = (req.body as { refreshToken?: unknown } | null)?.refreshToken;
    if (typeof refreshToken !== "string" || refreshToken === "") return fail(401, "invalid_refresh_token");
    const outcome = store.refresh(refreshToken);
    // A token rotated moments ago by a concurrent refresh: neither 401 nor 403, so the client retries.
    if (!outcome.ok) return outcome.code === "refresh_raced" ? fail(409, "refresh_raced") : fail(401, outcome.code);
    const { session } = outcome;
    return sessionReply(session, store.user(session.userId));
  });

  router.add("POST", "/auth/logout", (req) => {
    if (!req.session) return fail(401, "unauthorized");
    store.endSession(req.session.sessionId);
    return { status: 204 };
  });
}

function attachSockets(server: Server, ctx: ServerContext): WebSocketServer {
  const wss = new WebSocketServer({ noServer: true, maxPayload: 1024 * 1024 });
  server.on("upgrade", (req: IncomingMessage, socket: Socket, head: Buffer) => {
    const path = new URL(req.url ?? "/", "http://localhost").pathname;
    if (path !== `${API_PREFIX}/ws`) {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit("connection", ws, req));
  });

  wss.on("connection", (ws: WebSocket) => {
    let live: LiveSocket | null = null;
    const refuse = (code: string) => {
      ws.send(envelopeBytes({ case: "error", value: { code, message: code } as never }));
      ws.close(4001, code);
    };
    const timer = setTimeout(() => {
      if (!live) refuse("authentication_timeout");
    }, 10_000);
    ws.on("message", (data, isBinary) => {
      if (!isBinary) return;
      let envelope: Envelope;
      try {
        envelope = fromBinary(EnvelopeSchema, new Uint8Array(data as Buffer));
      } catch {
        return;
      }
      if (!live) {
        if (envelope.body.case !== "authenticate") return refuse("authentication_required");
        const session = ctx.store.sessionForAccess(envelope.body.value.accessToken);
        if (!session) return refuse("unauthorized");
        clearTimeout(timer);
        live = { ws, userId: session.userId, deviceId: session.deviceId };
        ctx.sockets.add(live);
        ws.send(
          envelopeBytes({
            case: "authenticated",
            value: { userId: session.userId, deviceId: session.deviceId } as never,
          }),
        );
        return;
      }
      if (envelope.body.case === "webRtcSignal") {
        // Relay with the sender filled in by the server: to the target device only while the sender
        // would see it in its LAN list (present and visible), or for presence (no target) to every
        // device in that list, the peers it could send to. A device that says it is hidden leaves
        // the LAN list; its peers still hear that it went.
        const signal = { ...envelope.body.value, senderDeviceId: live.deviceId };
        if (signal.kind === "presence" && signal.payload === "hidden") ctx.lan.hide(live.deviceId);
        const from = live;
        if (signal.targetDeviceId && !ctx.lan.lists(from.deviceId, signal.targetDeviceId)) return;
        const targets = ctx.sockets.select((s) =>
          signal.targetDeviceId ? s.deviceId === signal.targetDeviceId : ctx.lan.lists(from.deviceId, s.deviceId),
        );
        const bytes = envelopeBytes({ case: "webRtcSignal", value: signal });
        for (const target of targets) target.ws.send(bytes);
      }
    });
    ws.on("close", () => {
      clearTimeout(timer);
      if (live) ctx.sockets.remove(live);
      if (live && !ctx.sockets.select((s) => s.deviceId === live!.deviceId).length) ctx.lan.hide(live.deviceId);
    });
    ws.on("error", () => {});
  });
  return wss;
}

/** The member ids of a conversation the user belongs to (throws the conversation's 404 otherwise). */
type MembersOf = (conversationId: string, userId: string) => string[];

async function maybeRegisterConversations(
  ctx: ServerContext,
  users: UserRecord[],
  files: FileStore,
): Promise<MembersOf | undefined> {
  const file = new URL("./conversations.ts", import.meta.url);
  if (!existsSync(file)) return undefined;
  const module = await import("./conversations.js");
  const context = {
    user: (id: string) => ctx.store.user(id),
    userByAccount: (accountNumber: string) => ctx.store.userByAccount(accountNumber),
    online: (userId: string) => ctx.sockets.online(userId),
    push: (userId: string, event: ConversationPush) => ctx.sockets.push(userId, conversationEnvelope(event)),
    now: ctx.store.now,
    file: (userId: string, conversationId: string, fileId: unknown, voiceDurationMs: number) =>
      files.messageFile(userId, conversationId, fileId, voiceDurationMs),
    filePosted: (fileId: string) => files.markPosted(fileId),
    updateProfile: (userId: string, displayName: string, avatarId: number) =>
      ctx.store.updateProfile(userId, displayName, avatarId),
  };
  const conversations = module.registerConversationRoutes(ctx.router, context);
  const { registerContactRoutes } = await import("./contacts.js");
  const { registerGroupRoutes } = await import("./groups.js");
  registerContactRoutes(ctx.router, context, conversations);
  registerGroupRoutes(ctx.router, conversations);
  module.seedConversations(
    conversations,
    users.map((u) => u.id),
  );
  // The schema has no presence envelope: peers see `online` change at their next conversation-list poll.
  return (conversationId, userId) => conversations.members(conversationId, userId).map((m) => (m as { id: string }).id);
}

export async function createTestServer(options: TestServerOptions = {}): Promise<TestServer> {
  const storeOptions: ConstructorParameters<typeof Store>[0] = {};
  if (options.accessTtlMs !== undefined) storeOptions.accessTtlMs = options.accessTtlMs;
  if (options.refreshGraceMs !== undefined) storeOptions.refreshGraceMs = options.refreshGraceMs;
  if (options.now) storeOptions.now = options.now;
  const store = new Store(storeOptions);
  const users = (options.accounts ?? DEMO_ACCOUNTS).map((account) => store.addUser(account));
  const ctx: ServerContext = {
    store,
    sockets: new SocketHub(),
    lan: new LanPresence(store),
    router: new Router(),
    pow: new PowIssuer(options.powDifficulty ?? 12, 120_000, store.now),
  };
  registerAuthRoutes(ctx);
  registerLanRoutes(ctx.router, ctx.lan);
  let members: MembersOf | undefined;
  const isMember = (conversationId: string, userId: string) => {
    try {
      return members?.(conversationId, userId).includes(userId) ?? false;
    } catch {
      return false;
    }
  };
  const files = new FileStore({ isMember }, store.now);
  if (options.conversations !== false) members = await maybeRegisterConversations(ctx, users, files);
  registerFileRoutes(ctx.router, files);
  const keys = registerDeviceKeyRoutes(ctx.router, members ? { store, members } : { store });

  const failNext: Array<{ status: number; error: string; path?: string }> = [];
  // Paths answered 200 with a fixed body (an HTML page, cut-off JSON, a wrong shape) until switched off.
  const badReplies = new Map<string, { text: string; contentType: string }>();
  // Paths whose next request expires the access tokens just before it is served (expire-access with a path).
  const expireBefore: Array<{ path: string; userId?: string }> = [];
  // Every API request answered since the last clear, in order, for tests that count calls.
  const requestLog: Array<{ method: string; path: string; query: string; status: number }> = [];

  const control = async (req: IncomingMessage, path: string, body: Record<string, unknown>): Promise<CoreResponse> => {
    switch (path) {
      case "/__control/push": {
        const userId = String(body.userId ?? "");
        const bytes = Buffer.from(String(body.envelopeBase64 ?? ""), "base64");
        try {
          fromBinary(EnvelopeSchema, new Uint8Array(bytes));
        } catch {
          return fail(400, "invalid_envelope");
        }
        return { status: 200, body: { delivered: ctx.sockets.push(userId, new Uint8Array(bytes)) } };
      }
      case "/__control/fail-next": {
        const status = Number(body.status);
        if (!Number.isInteger(status) || status < 400 || status > 599) return fail(400, "invalid_status");
        const entry: { status: number; error: string; path?: string } = {
          status,
          error: String(body.error ?? `HTTP_${status}`),
        };
        if (typeof body.path === "string") entry.path = body.path;
        failNext.push(entry);
        return { status: 204 };
      }
      case "/__control/bad-reply": {
        const path = typeof body.path === "string" ? body.path : undefined;
        if (typeof body.text !== "string") {
          if (path === undefined) badReplies.clear();
          else badReplies.delete(path);
          return { status: 204 };
        }
        if (path === undefined) return fail(400, "invalid_path");
        const contentType = typeof body.contentType === "string" ? body.contentType : "application/json";
        badReplies.set(path, { text: body.text, contentType });
        return { status: 204 };
      }
      case "/__control/drop-sockets":
        return {
          status: 200,
          body: { dropped: ctx.sockets.drop(typeof body.userId === "string" ? body.userId : undefined) },
        };
      case "/__control/expire-access": {
        const userId = typeof body.userId === "string" ? body.userId : undefined;
        // With a path, the tokens expire just before the next request on that path is served, so that
        // requests the page sends meanwhile (its polls) are not the ones refused.
        if (typeof body.path === "string") {
          expireBefore.push({ path: body.path, userId });
          return { status: 204 };
        }
        return { status: 200, body: { expired: store.expireAccess(userId) } };
      }
      case "/__control/pow-difficulty": {
        const difficulty = Number(body.difficulty);
        if (!Number.isInteger(difficulty) || difficulty < 0 || difficulty > 256) return fail(400, "invalid_difficulty");
        ctx.pow.difficulty = difficulty;
        return { status: 204 };
      }
      case "/__control/requests": {
        const requests = [...requestLog];
        if (body.clear === true) requestLog.length = 0;
        return { status: 200, body: { requests } };
      }
      case "/__control/corrupt-chunk":
        return {
          status: 200,
          body: { corrupted: await files.corruptChunk(String(body.fileId ?? ""), Number(body.index ?? 0)) },
        };
      case "/__control/drop-device-key":
        return { status: 200, body: { dropped: keys.dropKey(String(body.deviceId ?? "")) } };
      case "/__control/users":
        return { status: 200, body: { users: store.allUsers() } };
      default:
        void req;
        return fail(404, "not_found");
    }
  };

  const handle = async (req: IncomingMessage, res: ServerResponse) => {
    const method = (req.method ?? "GET").toUpperCase();
    const url = new URL(req.url ?? "/", "http://localhost");
    if (method === "OPTIONS") {
      send(req, res, {
        status: 204,
        headers: {
          "access-control-allow-methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
          "access-control-allow-headers":
            req.headers["access-control-request-headers"] ?? "content-type, authorization",
          "access-control-max-age": "600",
        },
      });
      return;
    }
    const rawBody = await readBody(req);
    if (url.pathname.startsWith("/__control/")) {
      if (!isLoopback(req.socket.remoteAddress) || method !== "POST") return send(req, res, fail(403, "forbidden"));
      const body = parseJson(rawBody);
      return send(
        req,
        res,
        await control(req, url.pathname, (body && typeof body === "object" ? body : {}) as Record<string, unknown>),
      );
    }
    if (!url.pathname.startsWith(`${API_PREFIX}/`)) return send(req, res, fail(404, "not_found"));
    const path = url.pathname.slice(API_PREFIX.length);
    const logged = { method, path, query: url.search, status: 0 };
    requestLog.push(logged);
    const answer = (reply: CoreResponse) => {
      logged.status = reply.status;
      send(req, res, reply);
    };
    const injected = failNext.findIndex((f) => !f.path || f.path === path);
    if (injected >= 0) {
      const [entry] = failNext.splice(injected, 1);
      return answer(fail(entry.status, entry.error));
    }
    const bad = badReplies.get(path);
    if (bad) {
      logged.status = 200;
      res.writeHead(200, { ...corsHeaders(req), "cache-control": "no-store", "content-type": bad.contentType });
      res.end(bad.text);
      return;
    }
    const found = ctx.router.match(method, path);
    if (found === "bad_path") return answer(fail(400, "invalid_path"));
    if (!found) return answer(fail(404, "not_found"));
    const expiring = expireBefore.findIndex((e) => e.path === path);
    if (expiring >= 0) store.expireAccess(expireBefore.splice(expiring, 1)[0].userId);
    const auth = req.headers.authorization ?? "";
    const session = auth.startsWith("Bearer ") ? store.sessionForAccess(auth.slice(7)) : undefined;
    const reply = await found.handler({
      method,
      path,
      params: found.params,
      query: url.searchParams,
      headers: req.headers,
      // Binary bodies (file chunks) are never JSON: decoding megabytes as text only costs time.
      body: (req.headers["content-type"] ?? "").startsWith("application/octet-stream") ? null : parseJson(rawBody),
      rawBody,
      userId: session?.userId,
      session,
    });
    answer(reply);
  };

  const server = createServer((req, res) => {
    handle(req, res).catch((error: unknown) => {
      const status = error instanceof HttpError ? error.status : 500;
      const code = error instanceof HttpError ? error.code : "internal_error";
      if (!(error instanceof HttpError)) console.error(error);
      if (!res.headersSent) send(req, res, fail(status, code));
      else res.end();
    });
  });
  const wss = attachSockets(server, ctx);
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, "127.0.0.1", () => resolve());
  });
  const port = (server.address() as AddressInfo).port;
  const origin = `http://127.0.0.1:${port}`;
  return {
    ...ctx,
    keys,
    port,
    origin,
    apiBase: origin + API_PREFIX,
    users,
    files,
    close: async () => {
      for (const client of wss.clients) client.terminate();
      wss.close();
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      files.close();
    },
  };
}
