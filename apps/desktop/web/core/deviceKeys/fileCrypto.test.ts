import { x25519 } from "@noble/curves/ed25519.js";
import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { base64UrlDecode, base64UrlEncode } from "./base64url";
import { freshIndexedDb, json, requestLines, serveApi, shellFake, type ShellFake } from "./deviceKeys.testkit";

const shell = vi.hoisted(() => ({ current: null as ShellFake | null }));
vi.mock("../ipc/client", () => ({
  invoke: (command: string, args?: Record<string, unknown>) => shell.current!.invoke(command, args),
}));

type Keys = typeof import("../deviceKeys");
type Api = typeof import("../api");
let keys: Keys;
let api: Api;

const OWN = "device-own";
function fixedBytes(length: number, seed: number): Uint8Array {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i += 1) bytes[i] = (i * 7 + seed) & 0xff;
  return bytes;
}
// Whole-file comparisons: element-wise matchers are far too slow on 4 MiB.
const same = (a: Uint8Array, b: Uint8Array) =>
  Buffer.from(a.buffer, a.byteOffset, a.length).equals(Buffer.from(b.buffer, b.byteOffset, b.length));
const ownSecret = fixedBytes(32, 1);
const otherSecret = fixedBytes(32, 2);
const thirdSecret = fixedBytes(32, 3);
const publicOf = (secret: Uint8Array) => base64UrlEncode(x25519.getPublicKey(secret));
const fileKey = fixedBytes(32, 9);
const prefix = fixedBytes(8, 5);

beforeEach(async () => {
  vi.resetModules();
  freshIndexedDb();
  shell.current = shellFake();
  shell.current.file = `${base64UrlEncode(ownSecret)}\n${publicOf(ownSecret)}\n`;
  keys = await import("../deviceKeys");
  api = await import("../api");
});
afterEach(() => vi.unstubAllGlobals());

async function failure(promise: Promise<unknown>): Promise<Error> {
  try {
    await promise;
  } catch (error) {
    return error as Error;
  }
  throw new Error("expected a failure");
}

describe("chunk layout and cipher", () => {
  it.each([
    { size: 1, chunks: 1, lastEncrypted: 17 },
    { size: 4_194_304, chunks: 1, lastEncrypted: 4_194_320 },
    { size: 4_194_305, chunks: 2, lastEncrypted: 17 },
  ])(
    "a file of $size bytes goes through as $chunks chunk(s) and comes back whole",
    async ({ size, chunks, lastEncrypted }) => {
      const file = fixedBytes(size, 3);
      const hasher = keys.createBlake3();
      const encrypted: Uint8Array[] = [];
      for (let start = 0, index = 0; start < size; start += keys.fileChunkSize, index += 1) {
        const plain = file.subarray(start, Math.min(start + keys.fileChunkSize, size));
        hasher.update(plain);
        encrypted.push(await keys.encryptChunk(fileKey, prefix, index, plain));
      }
      expect(encrypted.length).toBe(chunks);
      expect(encrypted.at(-1)!.length).toBe(lastEncrypted);

      const check = keys.createBlake3();
      const back = new Uint8Array(size);
      for (const [index, chunk] of encrypted.entries()) {
        const plain = await keys.decryptChunk(fileKey, prefix, index, chunk);
        back.set(plain, index * keys.fileChunkSize);
        check.update(plain);
      }
      expect(same(back, file)).toBe(true);
      expect(check.digest()).toEqual(hasher.digest());
    },
  );

  it("puts the chunk index big-endian after the prefix, and refuses indexes outside 32 bits", () => {
    expect([...keys.chunkNonce(prefix, 258)]).toEqual([...prefix, 0x00, 0x00, 0x01, 0x02]);
    expect([...keys.chunkNonce(prefix, 0xffffffff).subarray(8)]).toEqual([0xff, 0xff, 0xff, 0xff]);
    expect(new TextDecoder().decode(keys.chunkAdditionalData(258))).toBe(`${keys.CHUNK_AAD_LABEL}:258`);
    for (const bad of [-1, 2 ** 32, 1.5, Number.NaN]) expect(() => keys.chunkNonce(prefix, bad)).toThrow(RangeError);
    expect(() => keys.chunkNonce(prefix.subarray(1), 0)).toThrow(RangeError);
  });

  it("gives identical plaintext at two positions different ciphertexts", async () => {
    const plain = fixedBytes(64, 1);
    const [c0, c1] = await Promise.all([
      keys.encryptChunk(fileKey, prefix, 0, plain),
      keys.encryptChunk(fileKey, prefix, 1, plain),
    ]);
    expect(c0).not.toEqual(c1);
  });

  it.each([
    { name: "chunk 0 read at position 1", key: fileKey, index: 1, edit: (c: Uint8Array) => c },
    { name: "another file key", key: fixedBytes(32, 77), index: 0, edit: (c: Uint8Array) => c },
    {
      name: "one flipped byte",
      key: fileKey,
      index: 0,
      edit: (c: Uint8Array) => c.map((b, i) => (i === 3 ? b ^ 1 : b)),
    },
    { name: "tag only", key: fileKey, index: 0, edit: (c: Uint8Array) => c.slice(-16) },
  ])("fails with the platform's OperationError: $name", async ({ key, index, edit }) => {
    const chunk = await keys.encryptChunk(fileKey, prefix, 0, fixedBytes(100, 4));
    const error = await failure(keys.decryptChunk(key, prefix, index, edit(chunk)));
    expect(error.name).toBe("OperationError");
  });

  it("fails two swapped chunks both", async () => {
    const c0 = await keys.encryptChunk(fileKey, prefix, 0, fixedBytes(50, 1));
    const c1 = await keys.encryptChunk(fileKey, prefix, 1, fixedBytes(50, 2));
    await expect(keys.decryptChunk(fileKey, prefix, 0, c1)).rejects.toMatchObject({ name: "OperationError" });
    await expect(keys.decryptChunk(fileKey, prefix, 1, c0)).rejects.toMatchObject({ name: "OperationError" });
  });

  it.each([0, 15])("refuses a %i-byte ciphertext as too small, before the platform sees it", async (length) => {
    const error = await failure(keys.decryptChunk(fileKey, prefix, 0, new Uint8Array(length)));
    expect(error.name).toBe("OperationError");
    expect(error.message).toContain("too small");
  });

  it("refuses a file key that is not 256 bits", async () => {
    await expect(keys.encryptChunk(fileKey.subarray(0, 16), prefix, 0, new Uint8Array(1))).rejects.toThrow(RangeError);
  });
});

describe("BLAKE3", () => {
  // The first 32 bytes of the hash outputs of the BLAKE3 team's published test vectors (input: the
  // bytes 0, 1, ..., 250 repeated).
  const vectors: Array<[number, string]> = [
    [0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"],
    [1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"],
    [1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"],
    [1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"],
    [3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"],
  ];
  const input = (length: number) => Uint8Array.from({ length }, (_, i) => i % 251);
  const hex = (bytes: Uint8Array) => Buffer.from(bytes).toString("hex");

  it.each(vectors)("hashes %i bytes fed in uneven pieces to the published digest", (length, expected) => {
    const hasher = keys.createBlake3();
    const data = input(length);
    for (let start = 0, step = 1; start < length; start += step, step = step * 3 + 1)
      hasher.update(data.subarray(start, start + step));
    expect(hex(hasher.digest())).toBe(expected);
  });

  it("takes a prefix's digest through a clone while hashing goes on", () => {
    const data = input(1025);
    const hasher = keys.createBlake3().update(data.subarray(0, 1024));
    const prefixDigest = hasher.clone().digest();
    hasher.update(data.subarray(1024));
    expect(hex(prefixDigest)).toBe(vectors[2][1]);
    expect(hex(hasher.digest())).toBe(vectors[3][1]);
  });
});

describe("wrapping and unwrapping file keys", () => {
  const device = (deviceId: string, secret: Uint8Array) => ({ deviceId, publicKey: publicOf(secret) });

  it("wraps into the envelope's four fields and opens with the device's own key", async () => {
    const envelope = await keys.wrapFileKey(fileKey, device(OWN, ownSecret));
    expect(Object.keys(envelope)).toEqual(["deviceId", "ephemeralPublicKey", "wrappedKey", "nonce"]);
    expect([32, 48, 12]).toEqual(
      [envelope.ephemeralPublicKey, envelope.wrappedKey, envelope.nonce].map((t) => base64UrlDecode(t).length),
    );
    expect(await keys.unwrapFileKey({ keyEnvelopes: [envelope] }, OWN)).toEqual(fileKey);
  });

  it("moves past a bad envelope for this device to a good one for a recovered device", async () => {
    await keys.saveRecoveredKey("device-old", otherSecret);
    const forgedOwn = { ...(await keys.wrapFileKey(fileKey, device(OWN, thirdSecret))) };
    const recovered = await keys.wrapFileKey(fileKey, device("device-old", otherSecret));
    expect(await keys.unwrapFileKey({ keyEnvelopes: [recovered, forgedOwn] }, OWN)).toEqual(fileKey);
  });

  it.each([
    {
      name: "wrapped key of 47 bytes",
      edit: (e: Record<string, string>) => ({
        ...e,
        wrappedKey: base64UrlEncode(base64UrlDecode(e.wrappedKey).subarray(1)),
      }),
    },
    { name: "nonce that is not base64url", edit: (e: Record<string, string>) => ({ ...e, nonce: "***" }) },
    {
      name: "ephemeral key of 31 bytes",
      edit: (e: Record<string, string>) => ({ ...e, ephemeralPublicKey: base64UrlEncode(new Uint8Array(31).fill(9)) }),
    },
    {
      name: "low-order ephemeral key",
      edit: (e: Record<string, string>) => ({ ...e, ephemeralPublicKey: base64UrlEncode(new Uint8Array(32)) }),
    },
  ])("skips a damaged envelope ($name) for the next one", async ({ edit }) => {
    const good = await keys.wrapFileKey(fileKey, device(OWN, ownSecret));
    const damaged = edit(good as unknown as Record<string, string>) as unknown as typeof good;
    expect(await keys.unwrapFileKey({ keyEnvelopes: [damaged, good] }, OWN)).toEqual(fileKey);
    await expect(keys.unwrapFileKey({ keyEnvelopes: [damaged] }, OWN)).rejects.toThrow(keys.UNWRAP_FAILED_TEXT);
  });

  it.each([
    { name: "no envelopes field", descriptor: {} },
    {
      name: "envelopes only for other devices",
      descriptor: { keyEnvelopes: [{ deviceId: "someone", ephemeralPublicKey: "", wrappedKey: "", nonce: "" }] },
    },
  ])("says this device has no key for the file: $name", async ({ descriptor }) => {
    await expect(keys.unwrapFileKey(descriptor, OWN)).rejects.toThrow(keys.NO_ENVELOPE_TEXT);
  });

  it.each([
    { name: "31-byte public key", publicKey: base64UrlEncode(new Uint8Array(31).fill(9)) },
    { name: "low-order public key", publicKey: base64UrlEncode(new Uint8Array(32)) },
    { name: "text that is not base64url", publicKey: "not base64!" },
  ])("refuses to wrap for a $name", async ({ publicKey }) => {
    await expect(keys.wrapFileKey(fileKey, { deviceId: "x", publicKey })).rejects.toThrow();
  });
});

describe("preparing an upload and re-wrapping", () => {
  const listed = (missingMemberKeys: number, ...ids: string[]) => ({
    devices: ids.map((deviceId, i) => ({ deviceId, publicKey: publicOf([ownSecret, otherSecret, thirdSecret][i]) })),
    missingMemberKeys,
  });

  it("registers first, then wraps one key for every listed device in list order", async () => {
    const log = serveApi({
      "PUT /devices/key": () => undefined,
      "GET /conversations/c%2F1/file-devices": () => listed(0, OWN, "peer-1", "peer-2"),
    });
    const material = await keys.prepareFileEncryption("c/1", OWN);
    expect(requestLines(log)).toEqual(["PUT /devices/key", "GET /conversations/c%2F1/file-devices"]);
    expect(material.fileKey.length).toBe(32);
    expect(material.noncePrefix.length).toBe(8);
    expect(material.envelopes.map((e) => e.deviceId)).toEqual([OWN, "peer-1", "peer-2"]);
    expect(await keys.unwrapFileKey({ keyEnvelopes: material.envelopes }, OWN)).toEqual(material.fileKey);
  });

  it.each([
    {
      name: "a member without a key",
      answer: listed(1, OWN, "peer-1"),
      text: "会话中有成员尚未准备好文件密钥，请让对方登录后重试",
    },
    { name: "a list without this device", answer: listed(0, "peer-1"), text: "当前设备没有有效加密密钥" },
  ])("refuses the upload for $name, while re-wrapping goes ahead", async ({ answer, text }) => {
    serveApi({ "PUT /devices/key": () => undefined, "GET /conversations/c1/file-devices": () => answer });
    await expect(keys.prepareFileEncryption("c1", OWN)).rejects.toThrow(text);
    const envelopes = await keys.rewrapFileKey("c1", fileKey);
    expect(envelopes.map((e) => e.deviceId)).toEqual(answer.devices.map((d) => d.deviceId));
  });

  it.each([
    { name: "without a device list", answer: { missingMemberKeys: 0 } },
    { name: "without the missing-member count", answer: { devices: [] } },
    { name: "with a device without an id", answer: { devices: [{ publicKey: "x" }], missingMemberKeys: 0 } },
  ])("refuses a device list $name as an unexpected reply", async ({ answer }) => {
    serveApi({ "PUT /devices/key": () => undefined, "GET /conversations/c1/file-devices": () => answer });
    await expect(keys.prepareFileEncryption("c1", OWN)).rejects.toMatchObject({ code: "unexpected_reply" });
    await expect(keys.rewrapFileKey("c1", fileKey)).rejects.toMatchObject({ code: "unexpected_reply" });
  });

  it("stops when the key registration fails, and fails whole on one bad device", async () => {
    const log = serveApi({ "PUT /devices/key": () => json(500, { error: "boom" }) });
    await expect(keys.prepareFileEncryption("c1", OWN)).rejects.toMatchObject({ status: 500, code: "boom" });
    expect(requestLines(log)).toEqual(["PUT /devices/key"]);

    const bad = listed(0, OWN);
    bad.devices.push({ deviceId: "broken", publicKey: base64UrlEncode(new Uint8Array(32)) });
    serveApi({ "PUT /devices/key": () => undefined, "GET /conversations/c1/file-devices": () => bad });
    await expect(keys.prepareFileEncryption("c1", OWN)).rejects.toThrow();
  });
});

describe("binary requests", () => {
  const chunkPath = "/files/f1/chunks/0";

  beforeEach(() => api.setAccessToken("t1"));

  const refreshed = () =>
    json(200, {
      accessToken: "t2",
      refreshToken: "r2",
      sessionId: "s",
      deviceId: "d",
      user: { id: "u", displayName: "A", accountNumber: "100", avatarId: 1 },
    });

  function serveChunk(answers: Array<(auth: string | null) => Response>, refresh: () => Response = refreshed) {
    let n = 0;
    return serveApi({
      [`GET ${chunkPath}`]: (r) => answers[Math.min(n++, answers.length - 1)](r.authorization),
      "POST /auth/refresh": refresh,
    });
  }

  it("sends the held token in place of the caller's, or none when none is held", async () => {
    const log = serveChunk([() => new Response(new Uint8Array([1, 2]))]);
    const response = await keys.fetchBinary(chunkPath, { headers: { Authorization: "Bearer stale", "X-Extra": "1" } });
    expect(new Uint8Array(await response.arrayBuffer())).toEqual(new Uint8Array([1, 2]));
    api.setAccessToken(null);
    await keys.fetchBinary(chunkPath, { headers: { Authorization: "Bearer stale" } });
    expect(log.map((r) => r.authorization)).toEqual(["Bearer t1", null]);
  });

  it.each([
    {
      name: "refreshes once on a 401 and retries with the new token",
      answers: [() => new Response(null, { status: 401 }), () => new Response("ok")],
      status: 200,
      lines: [`GET ${chunkPath}`, "POST /auth/refresh", `GET ${chunkPath}`],
    },
    {
      name: "returns a second 401 as a response",
      answers: [() => new Response(null, { status: 401 })],
      status: 401,
      lines: [`GET ${chunkPath}`, "POST /auth/refresh", `GET ${chunkPath}`],
    },
    {
      name: "passes any other failure through as a response",
      answers: [() => new Response(null, { status: 404 })],
      status: 404,
      lines: [`GET ${chunkPath}`],
    },
  ])("$name", async ({ answers, status, lines }) => {
    const log = serveChunk(answers);
    expect((await keys.fetchBinary(chunkPath)).status).toBe(status);
    expect(requestLines(log)).toEqual(lines);
  });

  it("retries with a token that another request refreshed meanwhile, without a refresh of its own", async () => {
    const log = serveChunk([
      () => {
        api.setAccessToken("t-other");
        return new Response(null, { status: 401 });
      },
      () => new Response("ok"),
    ]);
    expect((await keys.fetchBinary(chunkPath)).status).toBe(200);
    expect(requestLines(log)).toEqual([`GET ${chunkPath}`, `GET ${chunkPath}`]);
    expect(log[1].authorization).toBe("Bearer t-other");
  });

  it("returns the 401 at once when the caller has already aborted", async () => {
    const controller = new AbortController();
    const log = serveChunk([
      () => {
        controller.abort();
        return new Response(null, { status: 401 });
      },
    ]);
    expect((await keys.fetchBinary(chunkPath, { signal: controller.signal })).status).toBe(401);
    expect(requestLines(log)).toEqual([`GET ${chunkPath}`]);
  });

  it("fails with the transfer-cancelled abort when the caller aborts during the refresh", async () => {
    const controller = new AbortController();
    serveChunk([() => new Response(null, { status: 401 })], () => {
      controller.abort();
      return refreshed();
    });
    const error = await failure(keys.fetchBinary(chunkPath, { signal: controller.signal }));
    expect([error.name, error.message]).toEqual(["AbortError", "传输已取消"]);
  });

  it("fails with the refresh's error when the refresh is refused", async () => {
    serveChunk([() => new Response(null, { status: 401 })], () => json(401, { error: "invalid_refresh_token" }));
    await expect(keys.fetchBinary(chunkPath)).rejects.toMatchObject({ status: 401, code: "invalid_refresh_token" });
  });
});

describe("fixed vectors made with OpenSSL", () => {
  // The same vectors are checked in the program's web view by the end-to-end specs.
  const vectors = JSON.parse(
    readFileSync(new URL("../../../../../tests/e2e/fixtures/crypto-vectors.json", import.meta.url), "utf8"),
  );
  const dec = base64UrlDecode;

  it("uses the scheme's labels", () => {
    expect([keys.CHUNK_AAD_LABEL, keys.FILE_KEY_WRAP_INFO]).toEqual([vectors.labels.aad, vectors.labels.wrapInfo]);
    expect(new TextEncoder().encode(keys.FILE_KEY_WRAP_INFO).length).toBe(18);
    expect(keys.CHUNK_AAD_LABEL).toMatch(/^[A-Za-z]{6}$/);
  });

  it.each([0, 1])("seals chunk vector %i exactly", async (i) => {
    const chunk = vectors.chunks[i];
    const sealed = await keys.encryptChunk(
      dec(vectors.fileKey),
      dec(vectors.noncePrefix),
      chunk.index,
      dec(chunk.plaintext),
    );
    expect(base64UrlEncode(sealed)).toBe(chunk.ciphertext);
  });

  it("opens the wrapped-key vector with the device's key", async () => {
    shell.current!.file = `${vectors.wrap.deviceSecret}\n${vectors.wrap.devicePublic}\n`;
    const opened = await keys.unwrapFileKey({ keyEnvelopes: [vectors.wrap.envelope] }, vectors.wrap.deviceId);
    expect(base64UrlEncode(opened)).toBe(vectors.fileKey);
  });
});
