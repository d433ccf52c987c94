// The file endpoints of the test server: chunked encrypted uploads on disk, their descriptors,
// who may touch them, and file messages on the socket.
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { CallError, startTestkit, TEST_ACCOUNTS, type Actor, type Testkit } from "./conversations.testkit";
import { fileChunkSize } from "./files";

let kit: Testkit;
let alice: Actor;
let bob: Actor;
let c: string;

beforeEach(async () => {
  kit = await startTestkit();
  [alice, bob] = await Promise.all([
    kit.login(TEST_ACCOUNTS[0].accountNumber),
    kit.login(TEST_ACCOUNTS[1].accountNumber),
  ]);
  const { conversations } = await alice.call<{ conversations: Array<{ id: string }> }>("/conversations");
  c = conversations[0].id;
});

afterEach(async () => {
  await kit?.close();
});

const b64 = (n: number, fill = 1) => Buffer.alloc(n, fill).toString("base64url");
const envelope = (deviceId = "dev-a") => ({
  deviceId,
  ephemeralPublicKey: b64(32),
  wrappedKey: b64(48),
  nonce: b64(12),
});

function initBody(size: number, extra: Record<string, unknown> = {}) {
  return {
    conversationId: c,
    filename: "a.bin",
    size: String(size),
    mime: "",
    noncePrefix: b64(8),
    encryptionVersion: 1,
    keyEnvelopes: [envelope()],
    ...extra,
  };
}

async function init(size: number) {
  return alice.call<{ id: string; chunkCount: number }>("/files/init", { method: "POST", body: initBody(size) });
}

async function raw(actor: Actor, method: string, path: string, body?: Uint8Array<ArrayBuffer>) {
  return fetch(kit.apiBase + path, {
    method,
    headers: { authorization: `Bearer ${actor.accessToken}`, "content-type": "application/octet-stream" },
    body,
  });
}

const put = (actor: Actor, id: string, index: number, length: number) =>
  raw(actor, "PUT", `/files/${id}/chunks/${index}`, new Uint8Array(length).fill(index + 1));

async function failure(run: Promise<unknown>): Promise<string> {
  try {
    await run;
  } catch (error) {
    return `${(error as CallError).status} ${(error as CallError).message}`;
  }
  return "ok";
}

describe("uploads", () => {
  it("counts chunks from the size and lists the missing ones until all arrived", async () => {
    const file = await init(2 * fileChunkSize + 1);
    expect(file.chunkCount).toBe(3);
    expect((await put(alice, file.id, 1, fileChunkSize + 16)).status).toBe(200);
    expect(await alice.call(`/files/${file.id}/upload-status`)).toMatchObject({ missing: [0, 2] });
    expect(await failure(alice.call(`/files/${file.id}/complete`, { method: "POST", body: { blake3: b64(32) } }))).toBe(
      "409 chunks_missing",
    );
    await put(alice, file.id, 0, fileChunkSize + 16);
    await put(alice, file.id, 2, 1 + 16);
    expect(await alice.call(`/files/${file.id}/upload-status`)).toMatchObject({ missing: [] });
    await alice.call(`/files/${file.id}/complete`, { method: "POST", body: { blake3: b64(32, 7) } });
    expect(await bob.call(`/files/${file.id}`)).toMatchObject({
      chunkCount: 3,
      size: String(2 * fileChunkSize + 1),
      blake3: b64(32, 7),
      ownerUserId: alice.userId,
      mime: "application/octet-stream",
    });
    const chunk = await raw(bob, "GET", `/files/${file.id}/chunks/2`);
    expect(new Uint8Array(await chunk.arrayBuffer())).toEqual(new Uint8Array(17).fill(3));
  });

  it("answers a chunk with exactly the bytes it was sent, sized, however many reads of the file it takes", async () => {
    const file = await init(fileChunkSize + 1);
    const sealed = new Uint8Array(fileChunkSize + 16);
    for (let i = 0; i < sealed.length; i += 1) sealed[i] = (i * 7 + (i >> 12)) & 0xff;
    expect((await raw(alice, "PUT", `/files/${file.id}/chunks/0`, sealed)).status).toBe(200);
    await put(alice, file.id, 1, 17);
    await alice.call(`/files/${file.id}/complete`, { method: "POST", body: { blake3: b64(32) } });
    const answer = await raw(bob, "GET", `/files/${file.id}/chunks/0`);
    expect(answer.headers.get("content-length")).toBe(String(sealed.length));
    expect(answer.headers.get("content-type")).toBe("application/octet-stream");
    expect(Buffer.compare(Buffer.from(await answer.arrayBuffer()), Buffer.from(sealed))).toBe(0);
    expect(await failure(bob.call(`/files/${file.id}/chunks/2`))).toBe("400 invalid_chunk_index");
  });

  it("keeps chunks on disk, one file per chunk, and removes them with the file", async () => {
    const file = await init(fileChunkSize + 10);
    await put(alice, file.id, 0, fileChunkSize + 16);
    await put(alice, file.id, 1, 26);
    expect(readdirSync(join(kit.server.files.dir, file.id)).sort()).toEqual(["0.chunk", "1.chunk"]);
    expect((await raw(alice, "DELETE", `/files/${file.id}`)).status).toBe(204);
    expect(readdirSync(kit.server.files.dir)).toEqual([]);
    expect((await put(alice, file.id, 0, fileChunkSize + 16)).status).toBe(404);
  });

  it.each([
    ["a size of 0", { size: "0" }, "400 invalid_size"],
    ["a size above 2^40", { size: String(2 ** 40 + 1) }, "400 invalid_size"],
    ["a size that is not decimal text", { size: 12 }, "400 invalid_size"],
    ["a nonce prefix of 7 bytes", { noncePrefix: b64(7) }, "400 invalid_nonce_prefix"],
    ["another encryption version", { encryptionVersion: 2 }, "400 unsupported_encryption_version"],
    ["no envelopes", { keyEnvelopes: [] }, "400 invalid_key_envelopes"],
    [
      "a wrapped key of 47 bytes",
      { keyEnvelopes: [{ ...envelope(), wrappedKey: b64(47) }] },
      "400 invalid_key_envelopes",
    ],
    ["a conversation the user is not in", { conversationId: "dm-nope" }, "404 conversation_not_found"],
  ])("refuses an init with %s", async (_name, patch, expected) => {
    expect(await failure(alice.call("/files/init", { method: "POST", body: initBody(100, patch) }))).toBe(expected);
  });

  it.each([
    ["a chunk of the wrong length", 0, 10, 400],
    ["an index past the last chunk", 1, 16 + 10, 400],
  ])("refuses %s", async (_name, index, length, status) => {
    const file = await init(10);
    expect((await put(alice, file.id, index, length)).status).toBe(status);
  });

  it("lets only the owner upload, ask the status and delete; others' files look absent", async () => {
    const file = await init(10);
    expect((await put(bob, file.id, 0, 26)).status).toBe(404);
    expect(await failure(bob.call(`/files/${file.id}/upload-status`))).toBe("404 file_not_found");
    expect((await raw(bob, "DELETE", `/files/${file.id}`)).status).toBe(404);
    expect(await failure(bob.call(`/files/${file.id}`))).toBe("409 file_incomplete");
  });
});

describe("file messages", () => {
  async function uploaded(size = 10) {
    const file = await init(size);
    await put(alice, file.id, 0, size + 16);
    await alice.call(`/files/${file.id}/complete`, { method: "POST", body: { blake3: b64(32, 9) } });
    return file;
  }

  it("posts a completed file once per client message id and pushes it as a file envelope", async () => {
    const file = await uploaded();
    const body = { clientMessageId: "m-1", fileId: file.id, voiceDurationMs: 1500 };
    const first = await alice.call<{ message: { id: string; payloadKind: string; file: Record<string, unknown> } }>(
      `/conversations/${c}/messages`,
      { method: "POST", body },
    );
    const again = await alice.call<{ message: { id: string } }>(`/conversations/${c}/messages`, {
      method: "POST",
      body,
    });
    expect(again.message.id).toBe(first.message.id);
    expect(first.message.payloadKind).toBe("FILE");
    expect(first.message.file).toMatchObject({
      id: file.id,
      size: "10",
      voiceDurationMs: 1500,
      blake3: b64(32, 9),
      chunkCount: 1,
    });
  });

  it.each([
    ["an unfinished upload", false, "400 file_incomplete"],
    ["someone else's file", true, "400 file_not_found"],
  ])("refuses a message with %s", async (_name, byBob, expected) => {
    const file = byBob ? await uploaded() : await init(10);
    const sender = byBob ? bob : alice;
    expect(
      await failure(
        sender.call(`/conversations/${c}/messages`, {
          method: "POST",
          body: { clientMessageId: "x", fileId: file.id },
        }),
      ),
    ).toBe(expected);
  });

  it.each([
    ["an unfinished upload", false, false, 204],
    ["a completed upload no message carries", true, false, 204],
    ["a file a message carries", true, true, 409],
  ])("the owner's delete of %s answers %i", async (_name, complete, posted, status) => {
    const file = complete ? await uploaded() : await init(10);
    if (posted)
      await alice.call(`/conversations/${c}/messages`, {
        method: "POST",
        body: { clientMessageId: "m", fileId: file.id },
      });
    const answer = await raw(alice, "DELETE", `/files/${file.id}`);
    expect(answer.status).toBe(status);
    if (status === 409) {
      expect(await answer.json()).toEqual({ error: "file_in_use" });
      // The members can still download what the message carries.
      expect((await raw(bob, "GET", `/files/${file.id}/chunks/0`)).status).toBe(200);
    }
  });

  it("merges owner envelopes by device", async () => {
    const file = await uploaded();
    const out = await alice.call<{ keyEnvelopes: Array<{ deviceId: string }> }>(`/files/${file.id}/envelopes`, {
      method: "POST",
      body: { keyEnvelopes: [envelope("dev-a"), envelope("dev-b")] },
    });
    expect(out.keyEnvelopes.map((e) => e.deviceId)).toEqual(["dev-a", "dev-b"]);
    expect(
      await failure(
        bob.call(`/files/${file.id}/envelopes`, { method: "POST", body: { keyEnvelopes: [envelope("x")] } }),
      ),
    ).toBe("404 file_not_found");
  });
});
