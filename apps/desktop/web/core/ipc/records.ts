// Records shared with the desktop shell over IPC (camelCase keys).

export interface CachedMessage {
  id: string;
  conversationId: string;
  senderUserId: string;
  /** A JSON number, stored by the shell as a signed 64-bit integer. */
  seq: number;
  text: string;
  acceptedAt: string;
  /** The whole message as JSON text. */
  messageJson?: string | null;
}

export interface ClipboardFile {
  /** Decimal string. */
  handle: string;
  name: string;
  /** Bytes. */
  size: number;
  /** Milliseconds since the Unix epoch. */
  modified: number;
  /** A per-file error sentence, or null. */
  error: string | null;
}

export interface MessageNotification {
  id: string;
  conversationId: string;
  sessionId: string;
  title: string;
  body: string;
  unreadCount: number;
}

export interface OpenConversationPayload {
  conversationId: string;
  sessionId: string;
}
