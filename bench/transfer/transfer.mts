// Throughput of an encrypted upload and download through the page's upload manager and download
// pipeline against the test server on loopback, next to the floor of the same bytes: the chunk
// cipher and BLAKE3 alone, in the same run. Prints MiB/s and the peak resident memory.
import { File } from "node:buffer";
import { randomBytes } from "node:crypto";
import { startTestkit, TEST_ACCOUNTS } from "../../tools/test-server/src/conversations.testkit.ts";

// The page keeps its resumable state in localStorage: a plain in-memory stand-in here.
const storage = new Map<string, string>();
(globalThis as { localStorage?: unknown }).localStorage = {
  getItem: (k: string) => storage.get(k) ?? null,
  setItem: (k: string, v: string) => void storage.set(k, v),
  removeItem: (k: string) => void storage.delete(k),
};

const { createBlake3, decryptChunk, encryptChunk, fileChunkSize } =
  await import("../../apps/desktop/web/core/deviceKeys.ts");
const { UploadManager } = await import("../../apps/desktop/web/files/uploads.ts");
const { downloadAttachment } = await import("../../apps/desktop/web/files/downloads.ts");
const { BlobCache, PauseController } = await import("../../apps/desktop/web/files/transfers.ts");

const MiB = 1024 * 1024;
const size = Number(process.env.SIZE_MIB ?? 256) * MiB;
let peakRss = 0;
const sampler = setInterval(() => (peakRss = Math.max(peakRss, process.memoryUsage().rss)), 20);

const data = new Uint8Array(size);
for (let i = 0; i < size; i += 65536) data.set(randomBytes(Math.min(65536, size - i)), i);
const source = new File([data], "bench.bin", { type: "application/octet-stream" });

const fileKey = new Uint8Array(randomBytes(32));
const noncePrefix = new Uint8Array(randomBytes(8));
const b64 = (n: number) => Buffer.alloc(n, 1).toString("base64url");

// Floor: the same bytes through the chunk cipher both ways and BLAKE3 twice, nothing else.
let t = performance.now();
{
  const up = createBlake3();
  const down = createBlake3();
  for (let i = 0; i * fileChunkSize < size; i += 1) {
    const plain = data.subarray(i * fileChunkSize, Math.min(size, (i + 1) * fileChunkSize));
    up.update(plain);
    down.update(await decryptChunk(fileKey, noncePrefix, i, await encryptChunk(fileKey, noncePrefix, i, plain)));
  }
  up.digest();
  down.digest();
}
const floorSeconds = (performance.now() - t) / 1000;

const kit = await startTestkit();
const alice = await kit.login(TEST_ACCOUNTS[0].accountNumber);
const { conversations } = await alice.call<{ conversations: Array<{ id: string }> }>("/conversations");
const conversationId = conversations[0].id;
const auth = {
  sessionId: "bench",
  deviceId: "bench-device",
  user: { id: alice.userId, displayName: "", avatarId: 1, accountNumber: "" },
};
const request = (path: string, options: { method?: string; body?: unknown } = {}) => alice.call(path, options);
const fetchBinary = (path: string, init: RequestInit = {}) => {
  const headers = new Headers(init.headers);
  headers.set("Authorization", `Bearer ${alice.accessToken}`);
  return fetch(kit.apiBase + path, { ...init, headers });
};

let fileId = "";
t = performance.now();
const manager = new UploadManager(auth, (m) => (fileId = m.file?.id ?? ""), {
  request,
  fetchBinary,
  prepareFileEncryption: async () => ({
    fileKey,
    noncePrefix,
    envelopes: [{ deviceId: "bench-device", ephemeralPublicKey: b64(32), wrappedKey: b64(48), nonce: b64(12) }],
  }),
  unwrapFileKey: async () => fileKey,
});
await manager.enqueue(conversationId, [source as never]);
const uploadSeconds = (performance.now() - t) / 1000;
if (!fileId) throw new Error("the upload did not post its message");

t = performance.now();
const result = await downloadAttachment(
  {
    file: { id: fileId, conversationId, filename: "bench.bin", size: String(size), mime: "application/octet-stream" },
    auth: auth,
    pause: new PauseController(),
    signal: new AbortController().signal,
    cancelled: () => false,
    userAction: true,
    onProgress: () => undefined,
  },
  {
    request,
    fetchBinary,
    registerDeviceKey: async () => undefined,
    unwrapFileKey: async () => fileKey,
    rewrapFileKey: async () => [],
    cachedFileExists: async () => false,
    cache: new BlobCache(),
  },
);
const downloadSeconds = (performance.now() - t) / 1000;
if (result.blob?.size !== size) throw new Error("the download came back short");
clearInterval(sampler);
await kit.close();

const rate = (seconds: number) => size / MiB / seconds;
const floor = rate(floorSeconds);
console.log(`size ${size / MiB} MiB`);
console.log(`floor (cipher + BLAKE3, both ways): ${floor.toFixed(1)} MiB/s`);
console.log(`upload   ${rate(uploadSeconds).toFixed(1)} MiB/s`);
console.log(`download ${rate(downloadSeconds).toFixed(1)} MiB/s`);
console.log(
  `upload + download against the floor: ${(floorSeconds / (uploadSeconds + downloadSeconds)).toFixed(2)} (target at least 0.70)`,
);
console.log(`peak RSS of this process (page code, server and the test data): ${(peakRss / MiB).toFixed(0)} MiB`);
