// The JSON records of the chat server's HTTP API (its camelCase keys), as the page reads them and
// the test server writes them. Sequence numbers and sizes travel as decimal text.

/** A user as every record that names one carries it. */
export interface UserRecord {
  id: string;
  displayName: string;
  /** 1 to 31: the built-in user pictures. */
  avatarId: number;
  /** 3 to 11 digits. */
  accountNumber: string;
}

/** A user with what the listing that carries it adds. */
export interface UserSummary extends UserRecord {
  online?: boolean;
  lastReadSeq?: string | number;
  isContact?: boolean;
  pendingRequest?: boolean;
}

/** One member of a conversation's member list. */
export interface MemberRecord extends UserRecord {
  online: boolean;
  role: "OWNER" | "MEMBER";
}

export interface FileKeyEnvelope {
  deviceId: string;
  ephemeralPublicKey: string;
  wrappedKey: string;
  nonce: string;
}

/** A file as a file message carries it. */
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

/** A file as its own endpoints answer it: the descriptor without the voice length, with its owner. */
export interface FileRecord extends Omit<FileDescriptor, "voiceDurationMs"> {
  ownerUserId: string;
  createdAt: string;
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

export interface ChatMessage {
  id: string;
  conversationId: string;
  senderUserId: string;
  senderDeviceId: string;
  clientMessageId: string;
  /** Decimal text. */
  seq: string;
  payloadKind: "PLAIN" | "FILE" | "ENCRYPTED";
  text: string | null;
  file: FileDescriptor | null;
  encryptedPayload: unknown;
  acceptedAt: string;
  quote: MessageQuote | null;
  recalledAt?: string;
}

/** A recall or a read cursor's move, as a live event carries it. */
export interface Receipt {
  conversationId: string;
  messageId: string;
  recipientUserId: string;
  /** Decimal text; encoded as uint64. */
  seq: string;
  kind: "RECALL" | "READ";
  occurredAt: string;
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

/** A device that shows itself for transfers on the local network. */
export interface LanDevice {
  deviceId: string;
  name: string;
  displayName: string;
  platform: string;
}
