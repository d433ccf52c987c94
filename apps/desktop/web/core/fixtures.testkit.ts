// Builders of records shared by the tests.
import type { ChatMessage, Conversation, MessageQuote } from "../core/records";

export function msg(seq: number | string, over: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id: `m${seq}`,
    conversationId: "c1",
    senderUserId: "other",
    senderDeviceId: "d",
    clientMessageId: `cm${seq}`,
    seq: String(seq),
    payloadKind: "PLAIN",
    text: `text ${seq}`,
    file: null,
    encryptedPayload: null,
    acceptedAt: new Date(Date.UTC(2025, 0, 1, 0, 0, Number(String(seq).slice(-5)))).toISOString(),
    quote: null,
    ...over,
  };
}

/** A quote of message `messageId`, not recalled. */
export function quoteOf(messageId: string, over: Partial<MessageQuote> = {}): MessageQuote {
  return {
    messageId,
    seq: "1",
    senderUserId: "u",
    senderName: "n",
    kind: "text",
    summary: "s",
    recalled: false,
    ...over,
  };
}

export function conv(id: string, over: Partial<Conversation> = {}): Conversation {
  return {
    id,
    kind: "DIRECT",
    createdAt: "2025-01-01T00:00:00.000Z",
    lastReadSeq: "0",
    nextSeq: "0",
    unreadCount: 0,
    lastMessage: null,
    otherUser: {
      id: `u-${id}`,
      displayName: `User ${id}`,
      avatarId: 1,
      accountNumber: "1000",
      online: false,
      lastReadSeq: "0",
    },
    ...over,
  };
}

export function fileOf(filename: string, mime: string, voiceDurationMs = 0): NonNullable<ChatMessage["file"]> {
  return {
    id: "f1",
    conversationId: "c1",
    filename,
    size: "10",
    mime,
    chunkSize: 4194304,
    chunkCount: 1,
    blake3: "",
    noncePrefix: "",
    encryptionVersion: 1,
    voiceDurationMs,
    keyEnvelopes: [],
  };
}
