// File keys: drawing them, wrapping them for each device (ephemeral X25519, HKDF-SHA-256,
// AES-256-GCM), unwrapping them with this device's or a recovered key, the chunk cipher and the
// whole-file BLAKE3 hasher.
import { x25519 } from "@noble/curves/ed25519.js";
import { blake3 } from "@noble/hashes/blake3.js";
import { apiPath, apiRequest } from "../api";
import type { FileKeyEnvelope } from "../records";
import { fileDeviceList } from "../replies";
import { base64UrlDecode, base64UrlEncode } from "./base64url";
import { bufferOf, randomBytes } from "./bytes";
import { getDeviceKeyPair, registerDeviceKey } from "./identity";
import { CHUNK_AAD_LABEL, FILE_KEY_WRAP_INFO } from "./labels";
import { listRecoveredKeys } from "./recoveredKeys";

export type { FileKeyEnvelope } from "../records";

/** Plaintext bytes of every chunk but the last. */
export const fileChunkSize = 4_194_304;
/** The largest file (2^40 bytes, 262,144 chunks). */
export const maxFileSize = 1_099_511_627_776;
/** The GCM tag at the end of every encrypted chunk and wrapped key. */
const gcmTagSize = 16;

export const MISSING_MEMBER_KEYS_TEXT = "会话中有成员尚未准备好文件密钥，请让对方登录后重试";
const NO_DEVICE_KEY_TEXT = "当前设备没有有效加密密钥";
export const UNWRAP_FAILED_TEXT = "文件密钥无法解密，请恢复原设备密钥或让发送方重新发送";
export const NO_ENVELOPE_TEXT = "当前设备没有该文件的解密密钥，请让发送方重新发送";

export interface FileKeyMaterial {
  fileKey: Uint8Array;
  noncePrefix: Uint8Array;
  envelopes: FileKeyEnvelope[];
}

/** One entry of GET /conversations/{id}/file-devices. */
export interface FileDevice {
  deviceId: string;
  publicKey: string;
}

// --- the chunk cipher ------------------------------------------------------------------

function checkIndex(index: number): void {
  if (!Number.isInteger(index) || index < 0 || index > 0xffffffff) throw new RangeError(`invalid chunk index ${index}`);
}

/** The nonce prefix followed by the chunk index as an unsigned 32-bit big-endian integer. */
export function chunkNonce(noncePrefix: Uint8Array, index: number): Uint8Array<ArrayBuffer> {
  if (noncePrefix.length !== 8) throw new RangeError("the nonce prefix must be 8 bytes");
  checkIndex(index);
  const nonce = new Uint8Array(12);
  nonce.set(noncePrefix);
  new DataView(nonce.buffer).setUint32(8, index, false);
  return nonce;
}

/** The additional data that binds a chunk to its position. */
export function chunkAdditionalData(index: number): Uint8Array<ArrayBuffer> {
  checkIndex(index);
  return new TextEncoder().encode(`${CHUNK_AAD_LABEL}:${index}`);
}

function importFileKey(fileKey: Uint8Array, usage: KeyUsage): Promise<CryptoKey> {
  // AES-GCM would take a 16-byte key as AES-128: insist on the scheme's 256 bits.
  if (fileKey.length !== 32) throw new RangeError("the file key must be 32 bytes");
  return crypto.subtle.importKey("raw", bufferOf(fileKey), "AES-GCM", false, [usage]);
}

export async function encryptChunk(
  fileKey: Uint8Array,
  noncePrefix: Uint8Array,
  index: number,
  plaintext: Uint8Array,
): Promise<Uint8Array> {
  const params = { name: "AES-GCM", iv: chunkNonce(noncePrefix, index), additionalData: chunkAdditionalData(index) };
  const key = await importFileKey(fileKey, "encrypt");
  return new Uint8Array(await crypto.subtle.encrypt(params, key, bufferOf(plaintext)));
}

/** Fails with the platform's decryption error ("OperationError") on a wrong key, index or byte. */
export async function decryptChunk(
  fileKey: Uint8Array,
  noncePrefix: Uint8Array,
  index: number,
  ciphertext: Uint8Array,
): Promise<Uint8Array> {
  const params = { name: "AES-GCM", iv: chunkNonce(noncePrefix, index), additionalData: chunkAdditionalData(index) };
  if (ciphertext.length < gcmTagSize) throw new DOMException("encrypted chunk too small", "OperationError");
  const key = await importFileKey(fileKey, "decrypt");
  return new Uint8Array(await crypto.subtle.decrypt(params, key, bufferOf(ciphertext)));
}

// --- wrapping file keys ---------------------------------------------------------------

async function wrapKey(sharedSecret: Uint8Array, usage: KeyUsage): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey("raw", bufferOf(sharedSecret), "HKDF", false, ["deriveKey"]);
  return crypto.subtle.deriveKey(
    { name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info: new TextEncoder().encode(FILE_KEY_WRAP_INFO) },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    [usage],
  );
}

/** Wraps the file key for one device with a key pair made for this envelope alone. */
export async function wrapFileKey(fileKey: Uint8Array, device: FileDevice): Promise<FileKeyEnvelope> {
  const ephemeral = randomBytes(32);
  try {
    // Refuses a public key that is not 32 bytes or a low-order point (all-zero shared secret).
    const shared = x25519.getSharedSecret(ephemeral, base64UrlDecode(device.publicKey));
    const key = await wrapKey(shared, "encrypt");
    shared.fill(0);
    const nonce = randomBytes(12);
    const wrapped = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce }, key, bufferOf(fileKey)));
    return {
      deviceId: device.deviceId,
      ephemeralPublicKey: base64UrlEncode(x25519.getPublicKey(ephemeral)),
      wrappedKey: base64UrlEncode(wrapped),
      nonce: base64UrlEncode(nonce),
    };
  } finally {
    ephemeral.fill(0);
  }
}

function decodeExact(text: unknown, length: number): Uint8Array {
  const bytes = base64UrlDecode(String(text));
  if (bytes.length !== length) throw new RangeError("wrong length");
  return bytes;
}

async function openEnvelope(envelope: FileKeyEnvelope, secret: Uint8Array): Promise<Uint8Array> {
  const ephemeralPublic = decodeExact(envelope.ephemeralPublicKey, 32);
  const nonce = decodeExact(envelope.nonce, 12);
  const wrapped = decodeExact(envelope.wrappedKey, 48);
  const shared = x25519.getSharedSecret(secret, ephemeralPublic);
  const key = await wrapKey(shared, "decrypt");
  shared.fill(0);
  return new Uint8Array(await crypto.subtle.decrypt({ name: "AES-GCM", iv: bufferOf(nonce) }, key, bufferOf(wrapped)));
}

/**
 * The file key from the first envelope that opens, trying this device's key first and then every
 * recovered key; a damaged envelope only moves the search on.
 */
export async function unwrapFileKey(
  descriptor: { keyEnvelopes?: FileKeyEnvelope[] | null },
  deviceId: string,
): Promise<Uint8Array> {
  const [pair, recovered] = await Promise.all([getDeviceKeyPair(), listRecoveredKeys()]);
  const candidates = [{ deviceId, secret: pair.secret }, ...recovered];
  const envelopes = Array.isArray(descriptor.keyEnvelopes) ? descriptor.keyEnvelopes : [];
  let named = false;
  for (const candidate of candidates) {
    for (const envelope of envelopes) {
      if (envelope?.deviceId !== candidate.deviceId) continue;
      named = true;
      try {
        return await openEnvelope(envelope, candidate.secret);
      } catch {
        // Not this one: try the next envelope.
      }
    }
  }
  throw new Error(named ? UNWRAP_FAILED_TEXT : NO_ENVELOPE_TEXT);
}

async function fileDevices(conversationId: string): Promise<{ devices: FileDevice[]; missingMemberKeys: number }> {
  return fileDeviceList(await apiRequest(apiPath`/conversations/${conversationId}/file-devices`));
}

/** The key material of a new upload: a file key wrapped for every device of the conversation. */
export async function prepareFileEncryption(conversationId: string, deviceId: string): Promise<FileKeyMaterial> {
  await registerDeviceKey();
  const { devices, missingMemberKeys } = await fileDevices(conversationId);
  if (missingMemberKeys > 0) throw new Error(MISSING_MEMBER_KEYS_TEXT);
  if (!devices.some((device) => device.deviceId === deviceId)) throw new Error(NO_DEVICE_KEY_TEXT);
  const fileKey = randomBytes(32);
  const noncePrefix = randomBytes(8);
  const envelopes = await Promise.all(devices.map((device) => wrapFileKey(fileKey, device)));
  return { fileKey, noncePrefix, envelopes };
}

/** The file key wrapped for the conversation's current devices (the owner's re-share on download). */
export async function rewrapFileKey(conversationId: string, fileKey: Uint8Array): Promise<FileKeyEnvelope[]> {
  await registerDeviceKey();
  const { devices } = await fileDevices(conversationId);
  return Promise.all(devices.map((device) => wrapFileKey(fileKey, device)));
}

// --- BLAKE3 -----------------------------------------------------------------------------

export interface Blake3Hasher {
  /** Appends bytes; returns the hasher. */
  update(bytes: Uint8Array): Blake3Hasher;
  /** The 32-byte digest of everything appended; the hasher is finished afterwards. */
  digest(): Uint8Array;
  /** An independent copy, to take the digest of a prefix while hashing goes on. */
  clone(): Blake3Hasher;
}

type NobleBlake3 = ReturnType<typeof blake3.create>;

function hasherOf(state: NobleBlake3): Blake3Hasher {
  const hasher: Blake3Hasher = {
    update(bytes) {
      state.update(bytes);
      return hasher;
    },
    digest: () => state.digest(),
    clone: () => hasherOf(state.clone()),
  };
  return hasher;
}

/** An incremental BLAKE3 hasher (plain hash mode, 32 bytes of output). */
export function createBlake3(): Blake3Hasher {
  return hasherOf(blake3.create({ dkLen: 32 }));
}
