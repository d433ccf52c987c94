import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import {
  EnvelopeSchema,
  type Envelope,
  type FileDescriptor as PbFileDescriptor,
  type NewMessage,
} from "./generated/velmio/v1/envelope_pb";
import type { ChatMessage, FileDescriptor } from "./records";
import { cleanFileName } from "./text";

export * from "./generated/velmio/v1/envelope_pb";

type EnvelopeBody = Envelope["body"];
/** A body member that the client can send. */
export type OutgoingBody = Exclude<EnvelopeBody, { case: undefined }>;

export function encodeEnvelope(body: OutgoingBody): Uint8Array {
  return toBinary(EnvelopeSchema, create(EnvelopeSchema, { protocolVersion: 1, body }));
}

/** Decodes one binary frame; throws when the bytes are not an envelope. */
export function decodeEnvelope(bytes: Uint8Array): Envelope {
  return fromBinary(EnvelopeSchema, bytes);
}

/** Standard base64 with "-" for "+", "_" for "/" and no padding. */
function base64Url(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 1) binary += String.fromCharCode(bytes[i]);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

const utf8 = new TextDecoder("utf-8", { fatal: false });

function fileFrom(conversationId: string, file: PbFileDescriptor): FileDescriptor {
  return {
    id: file.fileId,
    conversationId,
    filename: cleanFileName(file.filename),
    size: file.size.toString(),
    mime: file.mime,
    chunkSize: Number(file.chunkSize),
    chunkCount: Number(file.chunkCount),
    blake3: base64Url(file.blake3),
    noncePrefix: base64Url(file.noncePrefix),
    encryptionVersion: file.encryptionVersion,
    voiceDurationMs: file.voiceDurationMs,
    keyEnvelopes: file.keyEnvelopes.map((key) => ({
      deviceId: key.deviceId,
      ephemeralPublicKey: base64Url(key.ephemeralPublicKey),
      wrappedKey: base64Url(key.wrappedKey),
      nonce: base64Url(key.nonce),
    })),
  };
}

/** The page's form of a message pushed over the socket. */
export function chatMessageFrom(message: NewMessage): ChatMessage {
  const body = message.payload?.body;
  let payloadKind: ChatMessage["payloadKind"] = "PLAIN";
  let text: string | null = null;
  let file: FileDescriptor | null = null;
  if (body?.case === "plain") {
    text = utf8.decode(body.value);
  } else if (body?.case === "encrypted") {
    payloadKind = "ENCRYPTED";
  } else if (body?.case === "file") {
    payloadKind = "FILE";
    file = fileFrom(message.conversationId, body.value);
  }
  const quote = message.quote;
  return {
    id: message.id,
    conversationId: message.conversationId,
    senderUserId: message.senderUserId,
    senderDeviceId: message.senderDeviceId,
    clientMessageId: message.clientMessageId,
    seq: message.seq.toString(),
    payloadKind,
    text,
    file,
    encryptedPayload: null,
    acceptedAt: message.acceptedAt,
    quote: quote
      ? {
          messageId: quote.messageId,
          seq: quote.seq,
          senderUserId: quote.senderUserId,
          senderName: quote.senderName,
          kind: quote.kind,
          summary: quote.summary,
          recalled: quote.recalled,
        }
      : null,
  };
}
