// Records of the chat server's data as the page holds them: the wire records, shared with the test
// server, and the page's own.
import type { UserSummary } from "../../../../libs/wire/records";

export type {
  ChatMessage,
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
