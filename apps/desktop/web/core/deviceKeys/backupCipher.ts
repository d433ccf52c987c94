import { base64UrlDecode, base64UrlEncode } from "./base64url";
import { bufferOf, randomBytes } from "./bytes";

export const BACKUP_VERSION = 1;
const PBKDF2_ITERATIONS = 600_000;

/** One backup of a device's secret key as the server lists it. */
export interface KeyBackup {
  deviceId: string;
  version: number;
  salt: string;
  nonce: string;
  ciphertext: string;
}

/** A backup as uploaded: the server takes the device from the session. */
export type KeyBackupBody = Omit<KeyBackup, "deviceId">;

/** PBKDF2-HMAC-SHA-256 (600,000 iterations) of the password and salt, as an AES-256-GCM key. */
export async function deriveBackupKey(password: string, salt: Uint8Array): Promise<CryptoKey> {
  const material = await crypto.subtle.importKey("raw", new TextEncoder().encode(password), "PBKDF2", false, [
    "deriveKey",
  ]);
  return crypto.subtle.deriveKey(
    { name: "PBKDF2", hash: "SHA-256", salt: bufferOf(salt), iterations: PBKDF2_ITERATIONS },
    material,
    { name: "AES-GCM", length: 256 },
    false,
    ["encrypt", "decrypt"],
  );
}

/** Encrypts a secret under the password with a fresh salt and nonce. */
export async function encryptBackup(password: string, secret: Uint8Array): Promise<KeyBackupBody> {
  const salt = randomBytes(16);
  const nonce = randomBytes(12);
  const key = await deriveBackupKey(password, salt);
  const ciphertext = new Uint8Array(await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce }, key, bufferOf(secret)));
  return {
    version: BACKUP_VERSION,
    salt: base64UrlEncode(salt),
    nonce: base64UrlEncode(nonce),
    ciphertext: base64UrlEncode(ciphertext),
  };
}

/** The plaintext of a backup; fails on another password, damaged data or text that is not base64url. */
export async function decryptBackup(
  password: string,
  backup: Pick<KeyBackup, "salt" | "nonce" | "ciphertext">,
): Promise<Uint8Array> {
  const salt = base64UrlDecode(backup.salt);
  const nonce = base64UrlDecode(backup.nonce);
  const ciphertext = base64UrlDecode(backup.ciphertext);
  const key = await deriveBackupKey(password, salt);
  return new Uint8Array(
    await crypto.subtle.decrypt({ name: "AES-GCM", iv: bufferOf(nonce) }, key, bufferOf(ciphertext)),
  );
}
