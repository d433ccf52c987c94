import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ArgsJsonText } from "./argsJson";
import { currentWindow, invoke, invokeBytes, invokeJson, listen, NO_SHELL_TEXT, type IpcBridge } from "./client";

let bridge: IpcBridge;
let calls: Array<{ url: string; init: RequestInit }>;
let reply: (url: string) => Response;

beforeEach(() => {
  calls = [];
  bridge = { key: "k1", label: "main", handlers: new Map(), deliver: () => {} };
  vi.stubGlobal("window", { __VELMIO_IPC__: bridge });
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return reply(url);
    }),
  );
});
afterEach(() => vi.unstubAllGlobals());

const jsonReply = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });

describe("invoke", () => {
  it("posts JSON arguments with the invoke key and resolves the JSON value", async () => {
    reply = () => jsonReply(200, [{ id: "m" }]);
    await expect(invoke("cached_messages", { conversationId: "c/1" })).resolves.toEqual([{ id: "m" }]);
    const { url, init } = calls[0];
    expect(url).toBe("ipc://localhost/cached_messages");
    expect(init.method).toBe("POST");
    expect(init.body).toBe('{"conversationId":"c/1"}');
    expect(init.headers).toMatchObject({ "content-type": "application/json", "x-velmio-invoke-key": "k1" });
  });

  it("resolves null and sends {} without arguments", async () => {
    reply = () => jsonReply(200, null);
    await expect(invoke("load_identity_key")).resolves.toBeNull();
    expect(calls[0].init.body).toBe("{}");
  });

  it("rejects with the plain error string, not an Error", async () => {
    reply = () => jsonReply(400, "Command get_device_name not allowed by ACL");
    const error = await invoke("get_device_name").catch((e: unknown) => e);
    expect(error).toBe("Command get_device_name not allowed by ACL");
  });

  it("percent-encodes framework command names", async () => {
    reply = () => jsonReply(200, true);
    await expect(currentWindow.isFocused()).resolves.toBe(true);
    expect(calls[0].url).toBe("ipc://localhost/plugin%3Awindow%7Cis_focused");
  });

  it("sends bytes with their headers and returns an array buffer", async () => {
    reply = () =>
      new Response(new Uint8Array([1, 2]), { status: 200, headers: { "content-type": "application/octet-stream" } });
    const result = (await invokeBytes("copy_file_to_clipboard", new Uint8Array([9]), {
      "x-velmio-filename": "a.txt",
    })) as unknown;
    expect(result).toBeInstanceOf(ArrayBuffer);
    expect(calls[0].init.headers).toMatchObject({
      "content-type": "application/octet-stream",
      "x-velmio-filename": "a.txt",
      "x-velmio-invoke-key": "k1",
    });
  });

  it("outside the shell rejects with a clear text", async () => {
    vi.stubGlobal("window", {});
    await expect(invoke("get_device_name")).rejects.toBe(NO_SHELL_TEXT);
    expect(calls).toHaveLength(0);
  });
});

describe("listen", () => {
  it("registers a handler, and unlisten removes it and tells the shell", async () => {
    reply = () => jsonReply(200, null);
    const heard: unknown[] = [];
    const unlisten = await listen("window-focus-changed", (p) => heard.push(p));
    const [id, handler] = [...bridge.handlers.entries()][0];
    expect(JSON.parse(calls[0].init.body as string)).toEqual({ event: "window-focus-changed", handler: id });
    handler({ focused: true }, "window-focus-changed");
    expect(heard).toEqual([{ focused: true }]);
    await unlisten();
    expect(bridge.handlers.size).toBe(0);
    expect(calls[1].url).toBe("ipc://localhost/plugin%3Aevent%7Cunlisten");
    expect(JSON.parse(calls[1].init.body as string)).toEqual({ event: "window-focus-changed", eventId: id });
  });

  it("a refused listen leaves no handler behind", async () => {
    reply = () => jsonReply(403, "Command plugin:event|listen not allowed by ACL");
    await expect(listen("file-drag-leave", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(bridge.handlers.size).toBe(0);
  });
});

describe("invokeJson", () => {
  // Texts as the cache store writes them; a seq above 2^53 would lose digits through JSON.parse/JSON.stringify.
  const argsText = (json: string) => json as ArgsJsonText<"cache_messages">;
  const exact = argsText('{"userId":"u1","messages":[{"seq":9007199254740993,"id":"m"}]}');

  it("sends the JSON text unchanged with the invoke key", async () => {
    reply = () => jsonReply(200, null);
    await expect(invokeJson("cache_messages", exact)).resolves.toBeNull();
    expect(calls[0].url).toBe("ipc://localhost/cache_messages");
    expect(calls[0].init.body).toBe(exact);
    expect(calls[0].init.headers).toMatchObject({ "content-type": "application/json", "x-velmio-invoke-key": "k1" });
  });

  it.each([
    [
      "a JSON error string",
      () => jsonReply(400, "Command cache_messages not allowed by ACL"),
      "Command cache_messages not allowed by ACL",
    ],
    ["a body that is not JSON", () => new Response("disk full", { status: 500 }), "disk full"],
  ])("rejects with the plain text for %s", async (_name, make, text) => {
    reply = make;
    await expect(invokeJson("cache_messages", argsText("{}"))).rejects.toBe(text);
  });

  it("resolves null for an empty success body and parses a JSON one", async () => {
    reply = () => new Response("", { status: 200 });
    await expect(invokeJson("cache_messages", argsText("{}"))).resolves.toBeNull();
    reply = () => jsonReply(200, { stored: 2 });
    await expect(invokeJson("cache_messages", argsText("{}"))).resolves.toEqual({ stored: 2 });
  });

  it("outside the shell rejects with a clear text and sends nothing", async () => {
    vi.stubGlobal("window", {});
    await expect(invokeJson("cache_messages", argsText("{}"))).rejects.toBe(NO_SHELL_TEXT);
    expect(calls).toHaveLength(0);
  });
});
