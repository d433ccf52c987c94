import { apiBaseUrl, getAccessToken } from "./api";
import { closeQuietly, detachHandlers } from "./detach";
import { chatMessageFrom, decodeEnvelope, encodeEnvelope, type OutgoingBody } from "./envelope";
import { create } from "@bufbuild/protobuf";
import { AuthenticateSchema, WebRtcSignalSchema, type Envelope } from "./generated/velmio/v1/envelope_pb";
import type { ChatMessage } from "./records";
import { liveMessage } from "./replies";

export interface WebRtcSignalEvent {
  conversationId: string;
  targetDeviceId: string;
  senderDeviceId: string;
  transferId: string;
  kind: string;
  payload: string;
}

export type AppEvent =
  | { type: "authenticated" }
  | { type: "message"; message: ChatMessage }
  | { type: "messageRecalled"; conversationId: string; messageId: string; recalledAt: string }
  | { type: "receipt"; conversationId: string; userId: string; seq: string }
  | { type: "typing"; conversationId: string; userId: string; active: boolean }
  | { type: "profileUpdated"; userId: string; displayName: string; avatarId: number }
  | { type: "contactsChanged" }
  | { type: "webrtc"; signal: WebRtcSignalEvent }
  | { type: "disconnected" };

export interface OutgoingSignal {
  conversationId: string;
  targetDeviceId: string;
  transferId: string;
  kind: string;
  payload: string;
}

/** The event handed to the receiver for one decoded envelope, or null when none is. */
export function toAppEvent(envelope: Envelope): AppEvent | null {
  const body = envelope.body;
  switch (body.case) {
    case "authenticated":
      return { type: "authenticated" };
    case "newMessage": {
      // A message that cannot take its place in a list is dropped like a frame that does not decode;
      // the next page load brings it if the server has it right.
      let message: ChatMessage;
      try {
        message = liveMessage(chatMessageFrom(body.value));
      } catch {
        return null;
      }
      return { type: "message", message };
    }
    case "receipt": {
      const r = body.value;
      if (r.kind === "RECALL") {
        return {
          type: "messageRecalled",
          conversationId: r.conversationId,
          messageId: r.messageId,
          recalledAt: r.occurredAt,
        };
      }
      return { type: "receipt", conversationId: r.conversationId, userId: r.recipientUserId, seq: r.seq.toString() };
    }
    case "typing":
      return {
        type: "typing",
        conversationId: body.value.conversationId,
        userId: body.value.userId,
        active: body.value.active,
      };
    case "profileUpdated":
      return {
        type: "profileUpdated",
        userId: body.value.userId,
        displayName: body.value.displayName,
        avatarId: body.value.avatarId,
      };
    case "contactsChanged":
      return { type: "contactsChanged" };
    case "webRtcSignal": {
      const s = body.value;
      return {
        type: "webrtc",
        signal: {
          conversationId: s.conversationId,
          targetDeviceId: s.targetDeviceId,
          senderDeviceId: s.senderDeviceId,
          transferId: s.transferId,
          kind: s.kind,
          payload: s.payload,
        },
      };
    }
    default:
      return null;
  }
}

/** The wait before reconnect number `retry` (0-based), without jitter. */
export function reconnectDelay(retry: number): number {
  return Math.min(30_000, 500 * 2 ** retry);
}

/** The WebSocket URL under an API base, resolved against the page. */
export function socketUrl(base: string = apiBaseUrl): string {
  const pageHref = typeof window !== "undefined" && window.location ? window.location.href : undefined;
  const url = new URL(base + "/ws", pageHref);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  return url.toString();
}

const OPEN = 1; // WebSocket.OPEN

export class SocketClient {
  private readonly receive: (event: AppEvent) => void;
  private socket: WebSocket | null = null;
  private retry = 0;
  private stopped = false;
  private connectTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(receive: (event: AppEvent) => void) {
    this.receive = receive;
  }

  start(): void {
    this.stopped = false;
    if (this.connectTimer !== null) clearTimeout(this.connectTimer);
    this.connectTimer = setTimeout(() => {
      this.connectTimer = null;
      this.connect();
    }, 0);
  }

  stop(): void {
    this.stopped = true;
    if (this.connectTimer !== null) {
      clearTimeout(this.connectTimer);
      this.connectTimer = null;
    }
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      detachHandlers(socket);
      closeQuietly(socket);
    }
  }

  webRtcSignal(signal: OutgoingSignal): void {
    this.send({
      case: "webRtcSignal",
      value: create(WebRtcSignalSchema, {
        conversationId: signal.conversationId,
        targetDeviceId: signal.targetDeviceId,
        transferId: signal.transferId,
        kind: signal.kind,
        payload: signal.payload,
      }),
    });
  }

  /** Sends one envelope when the socket is open; otherwise the envelope is dropped. */
  send(body: OutgoingBody): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) return;
    socket.send(encodeEnvelope(body));
  }

  private connect(): void {
    const token = getAccessToken();
    if (this.stopped || !token) return;
    const socket = new WebSocket(socketUrl());
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    socket.onopen = () => {
      this.send({ case: "authenticate", value: create(AuthenticateSchema, { accessToken: token }) });
    };
    socket.onmessage = (event: MessageEvent) => {
      if (!(event.data instanceof ArrayBuffer)) return;
      let envelope: Envelope;
      try {
        envelope = decodeEnvelope(new Uint8Array(event.data));
      } catch {
        return;
      }
      const appEvent = toAppEvent(envelope);
      if (!appEvent) return;
      if (appEvent.type === "authenticated") this.retry = 0;
      this.receive(appEvent);
    };
    socket.onclose = () => {
      if (this.socket === socket) this.socket = null;
      this.receive({ type: "disconnected" });
      if (this.stopped) return;
      const wait = reconnectDelay(this.retry) + Math.random() * 300;
      this.retry += 1;
      setTimeout(() => this.connect(), wait);
    };
  }
}
