// Records of the chat server's data as the page holds them: the wire records, shared with the test
// server, and the page's own.
import type { ChatMessage as WireMessage, UserSummary } from "../../../../libs/wire/records";

export type {
  ContactRequest,
  Conversation,
  FileDescriptor,
  FileKeyEnvelope,
  LanDevice,
  MessageQuote,
  UserSummary,
} from "../../../../libs/wire/records";

/** The signed-in session: the login/refresh body without its two tokens. */
export interface AuthSession {
  sessionId: string;
  deviceId: string;
  user: UserSummary;
  [key: string]: unknown;
}

/**
 * A message as the page holds it. A file or quote that the server sent in a shape the
 * views cannot show is taken out of the message and marked here, so its row says so
 * instead of taking the list down.
 */
export interface ChatMessage extends WireMessage {
  fileUnreadable?: true;
  quoteUnreadable?: true;
}
