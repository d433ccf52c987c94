import { create, toBinary } from "@bufbuild/protobuf";
import { describe, expect, it } from "vitest";
import { decodeEnvelope, encodeEnvelope } from "./envelope";
import {
  AuthenticateSchema,
  EnvelopeSchema,
  FileDescriptorSchema,
  NewMessageSchema,
  WebRtcSignalSchema,
} from "./generated/velmio/v1/envelope_pb";
import { toAppEvent } from "./socket";

const hex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join(" ");

describe("envelope bytes", () => {
  it("authenticate with token t has the known encoding", () => {
    const bytes = encodeEnvelope({ case: "authenticate", value: create(AuthenticateSchema, { accessToken: "t" }) });
    expect(hex(bytes)).toBe("08 01 62 03 0a 01 74");
  });

  it("a signal envelope starts with the version then the two-byte tag of field 17", () => {
    const bytes = encodeEnvelope({ case: "webRtcSignal", value: create(WebRtcSignalSchema, { kind: "offer" }) });
    expect(hex(bytes.slice(0, 4))).toBe("08 01 8a 01");
  });

  it("uint64 seq keeps all digits above 2^53 while the quote seq stays text", () => {
    const big = 2n ** 60n + 3n;
    const bytes = toBinary(
      EnvelopeSchema,
      create(EnvelopeSchema, {
        body: {
          case: "newMessage",
          value: create(NewMessageSchema, { id: "m", seq: big, quote: { messageId: "q", seq: "9007199254740993" } }),
        },
      }),
    );
    const env = decodeEnvelope(bytes);
    expect(env.body.case).toBe("newMessage");
    if (env.body.case !== "newMessage") return;
    expect(env.body.value.seq).toBe(big);
    expect(env.body.value.quote?.seq).toBe("9007199254740993");
    expect(env.body.value.payload).toBeUndefined();
  });

  it("a file descriptor without voice_duration_ms reads back 0", () => {
    const bytes = toBinary(FileDescriptorSchema, create(FileDescriptorSchema, { fileId: "f" }));
    const env = decodeEnvelope(
      toBinary(
        EnvelopeSchema,
        create(EnvelopeSchema, {
          body: {
            case: "newMessage",
            value: create(NewMessageSchema, {
              id: "m1",
              conversationId: "c1",
              payload: { body: { case: "file", value: create(FileDescriptorSchema, { fileId: "f" }) } },
            }),
          },
        }),
      ),
    );
    expect(bytes.length).toBeGreaterThan(0);
    const event = toAppEvent(env);
    expect(event).toMatchObject({ type: "message", message: { file: { id: "f", voiceDurationMs: 0 } } });
  });

  it("garbage does not decode", () => {
    expect(() => decodeEnvelope(new Uint8Array([0xff, 0xff, 0xff]))).toThrow();
  });
});

const envelopeWith = (body: Parameters<typeof create<typeof EnvelopeSchema>>[1]) =>
  decodeEnvelope(toBinary(EnvelopeSchema, create(EnvelopeSchema, body)));

describe("AppEvent conversion", () => {
  const file = {
    fileId: "f1",
    filename: "a.txt",
    size: 5_000_000_000n,
    mime: "text/plain",
    blake3: new Uint8Array([0xfb, 0xff, 0xfe]),
    chunkSize: 4_194_304n,
    chunkCount: 2n,
    noncePrefix: new Uint8Array([0xff, 0xe0]),
    encryptionVersion: 1,
    keyEnvelopes: [
      {
        deviceId: "d",
        ephemeralPublicKey: new Uint8Array([1]),
        wrappedKey: new Uint8Array([2, 3]),
        nonce: new Uint8Array([0xfc]),
      },
    ],
    voiceDurationMs: 1200,
  };
  const base = {
    id: "m1",
    conversationId: "c1",
    senderUserId: "u1",
    senderDeviceId: "d1",
    clientMessageId: "cm",
    seq: 42n,
    acceptedAt: "T",
  };
  const signal = {
    conversationId: "lan-v1",
    targetDeviceId: "t",
    senderDeviceId: "s",
    transferId: "x",
    kind: "offer",
    payload: "{}",
  };

  it.each([
    ["hello", { body: { case: "hello", value: {} } }, null],
    ["error", { body: { case: "error", value: { code: "x" } } }, null],
    ["authenticate", { body: { case: "authenticate", value: { accessToken: "t" } } }, null],
    ["no body", {}, null],
    ["authenticated", { body: { case: "authenticated", value: { userId: "u" } } }, { type: "authenticated" }],
    ["contacts changed", { body: { case: "contactsChanged", value: {} } }, { type: "contactsChanged" }],
    [
      "recall receipt",
      {
        body: {
          case: "receipt",
          value: {
            conversationId: "c",
            messageId: "m",
            kind: "RECALL",
            occurredAt: "2024",
            recipientUserId: "x",
            seq: 3n,
          },
        },
      },
      { type: "messageRecalled", conversationId: "c", messageId: "m", recalledAt: "2024" },
    ],
    [
      "read receipt",
      {
        body: {
          case: "receipt",
          value: { conversationId: "c", recipientUserId: "u2", seq: 18446744073709551615n, kind: "READ" },
        },
      },
      { type: "receipt", conversationId: "c", userId: "u2", seq: "18446744073709551615" },
    ],
    [
      "typing",
      { body: { case: "typing", value: { conversationId: "c", userId: "u", active: true } } },
      { type: "typing", conversationId: "c", userId: "u", active: true },
    ],
    [
      "profile",
      { body: { case: "profileUpdated", value: { userId: "u", displayName: "新名", avatarId: 7 } } },
      { type: "profileUpdated", userId: "u", displayName: "新名", avatarId: 7 },
    ],
    [
      "webrtc",
      {
        body: {
          case: "webRtcSignal",
          value: signal,
        },
      },
      {
        type: "webrtc",
        signal,
      },
    ],
  ] as const)("%s", (_name, body, expected) => {
    expect(toAppEvent(envelopeWith(body))).toEqual(expected);
  });

  it.each([
    ["plain", { body: { case: "plain", value: new TextEncoder().encode("你好") } }, "PLAIN", "你好"],
    ["malformed utf-8", { body: { case: "plain", value: new Uint8Array([0x61, 0xff]) } }, "PLAIN", "a\uFFFD"],
    ["encrypted", { body: { case: "encrypted", value: new Uint8Array([1]) } }, "ENCRYPTED", null],
    ["no payload", undefined, "PLAIN", null],
  ] as const)("new message with %s payload", (_name, payload, kind, text) => {
    const event = toAppEvent(envelopeWith({ body: { case: "newMessage", value: { ...base, payload } } } as never));
    expect(event).toEqual({
      type: "message",
      message: {
        id: "m1",
        conversationId: "c1",
        senderUserId: "u1",
        senderDeviceId: "d1",
        clientMessageId: "cm",
        seq: "42",
        payloadKind: kind,
        text,
        file: null,
        encryptedPayload: null,
        acceptedAt: "T",
        quote: null,
      },
    });
  });

  it("a file's name loses the controls that would make it display as another", () => {
    const named = (filename: string) =>
      toAppEvent(
        envelopeWith({
          body: {
            case: "newMessage",
            value: { ...base, payload: { body: { case: "file", value: { ...file, filename } } } },
          },
        } as never),
      );
    expect(named("\u202Egpj.exe")).toMatchObject({ message: { file: { filename: "gpj.exe" } } });
    expect(named("报告.pdf")).toMatchObject({ message: { file: { filename: "报告.pdf" } } });
  });

  it("a file message converts sizes and base64url digests", () => {
    const quote = {
      messageId: "q",
      seq: "7",
      senderUserId: "u",
      senderName: "N",
      kind: "text",
      summary: "s",
      recalled: true,
    };
    const event = toAppEvent(
      envelopeWith({
        body: {
          case: "newMessage",
          value: {
            ...base,
            payload: { body: { case: "file", value: file } },
            quote,
          },
        },
      } as never),
    );
    expect(event).toMatchObject({
      type: "message",
      message: {
        payloadKind: "FILE",
        text: null,
        quote,
        file: {
          id: "f1",
          conversationId: "c1",
          filename: "a.txt",
          size: "5000000000",
          mime: "text/plain",
          chunkSize: 4194304,
          chunkCount: 2,
          blake3: "-__-",
          noncePrefix: "_-A",
          encryptionVersion: 1,
          voiceDurationMs: 1200,
          keyEnvelopes: [{ deviceId: "d", ephemeralPublicKey: "AQ", wrappedKey: "AgM", nonce: "_A" }],
        },
      },
    });
  });
});
