// Records of the chat server's data as the page holds them (server's camelCase keys).

export interface UserSummary {
  id: string;
  displayName: string;
  /** 1 to 31: the built-in user pictures. */
  avatarId: number;
  /** 3 to 11 digits. */
  accountNumber: string;
  online?: boolean;
  lastReadSeq?: string | number;
  isContact?: boolean;
  pendingRequest?: boolean;
}

/** The signed-in session: the login/refresh body without its two tokens. */
export interface AuthSession {
  sessionId: string;
  deviceId: string;
  user: UserSummary;
  [key: string]: unknown;
}

export interface FileKeyEnvelope {
  deviceId: string;
  ephemeralPublicKey: string;
  wrappedKey: string;
  nonce: string;
}

export interface FileDescriptor {
  id: string;
  conversationId: string;
  filename: string;
  /** Plaintext size in bytes, decimal text. */
  size: string;
  mime: string;
  chunkSize: number;
  chunkCount: number;
  /** base64url, unpadded. */
  blake3: string;
  /** base64url, unpadded. */
  noncePrefix: string;
  encryptionVersion: number;
  /** 0 when the file is not a voice message. */
  voiceDurationMs: number;
  keyEnvelopes: FileKeyEnvelope[];
}

export interface MessageQuote {
  messageId: string;
  /** Decimal text. */
  seq: string;
  senderUserId: string;
  senderName: string;
  kind: string;
  summary: string;
  recalled: boolean;
}

type PayloadKind = "PLAIN" | "FILE" | "ENCRYPTED";

export interface ChatMessage {
  id: string;
  conversationId: string;
  senderUserId: string;
  senderDeviceId: string;
  clientMessageId: string;
  /** Decimal text. */
  seq: string;
  payloadKind: PayloadKind;
  text: string | null;
  file: FileDescriptor | null;
  encryptedPayload: unknown;
  acceptedAt: string;
  quote: MessageQuote | null;
  recalledAt?: string;
}

interface ConversationLastMessage {
  id: string;
  seq: string | number;
  text: string | null;
  acceptedAt: string;
}

interface ConversationGroup {
  name: string;
  /** 1 to 9. */
  avatarId: number;
  memberCount: number;
  ownerUserId: string;
}

export interface Conversation {
  id: string;
  kind: "DIRECT" | "GROUP";
  createdAt: string;
  lastReadSeq: string | number;
  nextSeq: string | number;
  unreadCount: number;
  lastMessage: ConversationLastMessage | null;
  otherUser?: UserSummary | null;
  group?: ConversationGroup | null;
}

export interface ContactRequest {
  id: string;
  user: UserSummary;
  message: string;
  createdAt: string;
}
