// The installation's X25519 identity key (kept by the shell), its registration with the server,
// the password-encrypted backups and their recovery, and the login password held for them.
import { x25519 } from "@noble/curves/ed25519.js";
import { apiRequest } from "../api";
import { invoke } from "../ipc/client";
import { keyBackupList } from "../replies";
import { base64UrlDecode, base64UrlEncode } from "./base64url";
import { BACKUP_VERSION, decryptBackup, encryptBackup, type KeyBackup } from "./backupCipher";
import { randomBytes, sameBytes } from "./bytes";
import { saveRecoveredKey } from "./recoveredKeys";

export interface IdentityKeyPair {
  secret: Uint8Array;
  public: Uint8Array;
}

const KEY_FORMAT_ERROR = "设备身份密钥格式无效";

// --- the held login password ------------------------------------------------------

let loginPassword: string | null = null;
// Bumped whenever the password or the session changes; a registration started before is stale.
let generation = 0;
// The registration in flight, which callers that arrive meanwhile share.
let inFlight: { generation: number; promise: Promise<IdentityKeyPair> } | null = null;

/** Holds the login password for the session, or forgets it; a registration in flight is not shared after. */
export function setLoginPassword(password?: string | null): void {
  loginPassword = password ?? null;
  generation += 1;
  inFlight = null;
}

export function getLoginPassword(): string | null {
  return loginPassword;
}

// --- a key that could not be kept ------------------------------------------------------

// The shell's sentence for a pair it could not store, until the user has seen it; told once a page.
let keySaveNotice: string | null = null;
let keySaveTold = false;
const keySaveListeners = new Set<() => void>();

function tellKeySaveFailure(sentence: string): void {
  if (keySaveTold) return;
  keySaveTold = true;
  keySaveNotice = sentence;
  for (const listener of keySaveListeners) listener();
}

/** Why the new key pair could not be stored (it is used from memory meanwhile), or null. */
export function getKeySaveNotice(): string | null {
  return keySaveNotice;
}

export function subscribeKeySaveNotice(listener: () => void): () => void {
  keySaveListeners.add(listener);
  return () => keySaveListeners.delete(listener);
}

/** The user has seen the notice. */
export function dismissKeySaveNotice(): void {
  if (keySaveNotice === null) return;
  keySaveNotice = null;
  for (const listener of keySaveListeners) listener();
}

// --- the key pair -------------------------------------------------------------------

function shellError(error: unknown): Error {
  return error instanceof Error ? error : new Error(String(error));
}

/** The key pair in the shell's file text; a public key that does not belong to the secret is refused. */
function parseKeyText(text: string): IdentityKeyPair {
  const [secretText, publicText] = text.trim().split(/\s+/);
  if (!secretText || !publicText) throw new Error(KEY_FORMAT_ERROR);
  let pair: IdentityKeyPair;
  try {
    pair = { secret: base64UrlDecode(secretText), public: base64UrlDecode(publicText) };
  } catch {
    throw new Error(KEY_FORMAT_ERROR);
  }
  if (
    pair.secret.length !== 32 ||
    pair.public.length !== 32 ||
    !sameBytes(x25519.getPublicKey(pair.secret), pair.public)
  ) {
    throw new Error(KEY_FORMAT_ERROR);
  }
  return pair;
}

// A pair made in this page: this device's backup on the server may still hold the secret it
// replaces, so the first backup of the new one waits until the backups have been recovered.
let recoverBeforeBackup = false;

async function loadOrCreateDeviceKey(): Promise<IdentityKeyPair> {
  let stored: string | null;
  try {
    stored = await invoke("load_identity_key");
  } catch (error) {
    throw shellError(error);
  }
  if (typeof stored === "string" && stored !== "") return parseKeyText(stored);
  const secret = randomBytes(32);
  const pair = { secret, public: x25519.getPublicKey(secret) };
  recoverBeforeBackup = true;
  try {
    await invoke("save_identity_key", { secret: base64UrlEncode(pair.secret), public: base64UrlEncode(pair.public) });
  } catch (error) {
    // A cancelled keyring prompt or a locked store: the pair serves this page from memory, and
    // asking again would only bring the prompt back.
    tellKeySaveFailure(shellError(error).message);
  }
  return pair;
}

let keyPair: Promise<IdentityKeyPair> | null = null;

/** The installation's key pair, loaded or created once per page; a failed load is tried again next time. */
export function getDeviceKeyPair(): Promise<IdentityKeyPair> {
  if (!keyPair) {
    const loading = loadOrCreateDeviceKey();
    keyPair = loading;
    loading.catch(() => {
      if (keyPair === loading) keyPair = null;
    });
  }
  return keyPair;
}

// --- registration and backups --------------------------------------------------------

async function register(started: number, password: string | null): Promise<IdentityKeyPair> {
  const pair = await getDeviceKeyPair();
  await apiRequest("/devices/key", { method: "PUT", body: { publicKey: base64UrlEncode(pair.public) } });
  if (password) {
    if (recoverBeforeBackup) {
      try {
        await recoverKeyBackups();
        recoverBeforeBackup = false;
      } catch {
        // The old backup stays on the server until a recovery has read it.
        return pair;
      }
    }
    try {
      const backup = await encryptBackup(password, pair.secret);
      // A password change or a new session meanwhile: its own registration uploads the backup.
      if (started === generation) await apiRequest("/devices/key-backup", { method: "PUT", body: backup });
    } catch {
      // The backup is best effort; the registration stands.
    }
  }
  return pair;
}

/**
 * Registers the public key and, with a password held, uploads a fresh backup of the secret. Every
 * call registers anew (the server may have dropped the key meanwhile); only callers that arrive
 * while a registration for the same session and password is still running share it.
 */
export function registerDeviceKey(): Promise<IdentityKeyPair> {
  if (inFlight?.generation === generation) return inFlight.promise;
  const started = generation;
  const promise = register(started, loginPassword);
  const entry = { generation: started, promise };
  inFlight = entry;
  const settle = () => {
    if (inFlight === entry) inFlight = null;
  };
  promise.then(settle, settle);
  return promise;
}

// --- recovery -------------------------------------------------------------------------

/** Decrypts the user's backups with the held password and stores their secrets. */
export async function recoverKeyBackups(): Promise<{ recovered: number }> {
  const password = loginPassword;
  if (!password) return { recovered: 0 };
  const backups = keyBackupList(await apiRequest("/devices/key-backups")) as Array<Partial<KeyBackup> | null>;
  // This installation's own secret is kept by the shell already; storing it as recovered would
  // replace an older secret of this device recovered before.
  const own = keyPair ? await keyPair.catch(() => null) : null;
  const recovered: string[] = [];
  for (const backup of backups) {
    if (!backup || backup.version !== BACKUP_VERSION || typeof backup.deviceId !== "string") continue;
    try {
      const secret = await decryptBackup(password, backup as KeyBackup);
      if (secret.length !== 32) continue;
      if (!own || !sameBytes(secret, own.secret)) await saveRecoveredKey(backup.deviceId, secret);
      recovered.push(backup.deviceId);
    } catch {
      // Another password, damaged data or no database: skipped.
    }
  }
  if (recovered.length > 0) {
    await apiRequest("/devices/recover", { method: "POST", body: { sourceDeviceIds: recovered } });
  }
  return { recovered: recovered.length };
}
