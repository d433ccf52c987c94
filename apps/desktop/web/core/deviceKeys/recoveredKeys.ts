// Secrets recovered from other devices' backups, kept in IndexedDB for every account of this
// installation. Each is wrapped under a non-extractable AES-GCM key kept in the same store, bound to
// its entry's key as additional data.
import { base64UrlDecode } from "./base64url";
import { bufferOf, randomBytes } from "./bytes";

const DB_NAME = "velmio-identity";
const STORE = "keys";
const RECOVERED_PREFIX = "recovered:";
const WRAPPING_KEY = "wrapping-key";

interface WrappedEntry {
  nonce: Uint8Array;
  ciphertext: ArrayBuffer;
}

export interface RecoveredKey {
  deviceId: string;
  secret: Uint8Array;
}

const requestResult = <T>(request: IDBRequest<T>): Promise<T> =>
  new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("IndexedDB request failed"));
  });

const transactionDone = (tx: IDBTransaction): Promise<void> =>
  new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error ?? new Error("IndexedDB transaction failed"));
    tx.onabort = () => reject(tx.error ?? new Error("IndexedDB transaction aborted"));
  });

/** Opens `velmio-identity` version 1, creating the `keys` store on first open. */
export function openIdentityDb(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = indexedDB.open(DB_NAME, 1);
    } catch (error) {
      reject(error instanceof Error ? error : new Error(String(error)));
      return;
    }
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("cannot open the identity database"));
  });
}

async function readWrappingKey(db: IDBDatabase): Promise<CryptoKey | undefined> {
  const value = await requestResult<unknown>(db.transaction(STORE, "readonly").objectStore(STORE).get(WRAPPING_KEY));
  return value instanceof CryptoKey ? value : undefined;
}

/** The store's wrapping key, created on first need; concurrent first users end up with the same key. */
async function wrappingKey(db: IDBDatabase): Promise<CryptoKey> {
  const existing = await readWrappingKey(db);
  if (existing) return existing;
  const candidate = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
  const tx = db.transaction(STORE, "readwrite");
  // `add` refuses to replace a key that another caller stored meanwhile; that one is then used.
  tx.objectStore(STORE).add(candidate, WRAPPING_KEY);
  try {
    await transactionDone(tx);
    return candidate;
  } catch {
    const stored = await readWrappingKey(db);
    if (!stored) throw new Error("cannot store the identity wrapping key");
    return stored;
  }
}

const entryAad = (entryKey: string) => new TextEncoder().encode(entryKey);

/** Stores one recovered secret under "recovered:" + device id, replacing an earlier one. */
export async function saveRecoveredKey(deviceId: string, secret: Uint8Array): Promise<void> {
  const db = await openIdentityDb();
  try {
    const key = await wrappingKey(db);
    const entryKey = RECOVERED_PREFIX + deviceId;
    const nonce = randomBytes(12);
    const ciphertext = await crypto.subtle.encrypt(
      { name: "AES-GCM", iv: nonce, additionalData: entryAad(entryKey) },
      key,
      bufferOf(secret),
    );
    const tx = db.transaction(STORE, "readwrite");
    tx.objectStore(STORE).put({ nonce, ciphertext } satisfies WrappedEntry, entryKey);
    await transactionDone(tx);
  } finally {
    db.close();
  }
}

async function openEntry(entryKey: string, value: unknown, key: CryptoKey | undefined): Promise<Uint8Array | null> {
  if (!value || typeof value !== "object") return null;
  const entry = value as Partial<WrappedEntry> & { secret?: unknown };
  if (typeof entry.secret === "string") return base64UrlDecode(entry.secret);
  if (!key || !(entry.nonce instanceof Uint8Array) || !(entry.ciphertext instanceof ArrayBuffer)) return null;
  const plain = await crypto.subtle.decrypt(
    { name: "AES-GCM", iv: bufferOf(entry.nonce), additionalData: entryAad(entryKey) },
    key,
    entry.ciphertext,
  );
  return new Uint8Array(plain);
}

/** Every recovered secret in key order; an entry that cannot be read is left out. */
export async function listRecoveredKeys(): Promise<RecoveredKey[]> {
  const db = await openIdentityDb();
  const rows: Array<{ key: string; value: unknown }> = [];
  let key: CryptoKey | undefined;
  try {
    const tx = db.transaction(STORE, "readonly");
    const store = tx.objectStore(STORE);
    store.get(WRAPPING_KEY).onsuccess = (event) => {
      const value = (event.target as IDBRequest).result as unknown;
      if (value instanceof CryptoKey) key = value;
    };
    store.openCursor().onsuccess = (event) => {
      const cursor = (event.target as IDBRequest<IDBCursorWithValue | null>).result;
      if (!cursor) return;
      if (typeof cursor.key === "string" && cursor.key.startsWith(RECOVERED_PREFIX)) {
        rows.push({ key: cursor.key, value: cursor.value as unknown });
      }
      cursor.continue();
    };
    await transactionDone(tx);
  } finally {
    db.close();
  }
  const keys: RecoveredKey[] = [];
  for (const row of rows) {
    const secret = await openEntry(row.key, row.value, key).catch(() => null);
    if (secret) keys.push({ deviceId: row.key.slice(RECOVERED_PREFIX.length), secret });
  }
  return keys;
}
