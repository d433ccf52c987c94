import { hasShell, NO_SHELL_TEXT } from "../core/ipc/client";
import type { CacheSender } from "./localMessageStore";

/**
 * Sends the pre-serialised arguments of `cache_messages` to the shell. The
 * typed IPC client serialises objects itself, which would round a `seq`
 * above 2^53; this posts the exact JSON text the store built.
 */
export const shellCacheSender: CacheSender = async (argsJson) => {
  const ipc = typeof window === "undefined" ? undefined : window.__VELMIO_IPC__;
  if (!hasShell() || !ipc) throw NO_SHELL_TEXT;
  const response = await fetch("ipc://localhost/cache_messages", {
    method: "POST",
    headers: { "content-type": "application/json", "x-velmio-invoke-key": ipc.key },
    body: argsJson,
  });
  const text = await response.text();
  if (response.ok) return text === "" ? null : (JSON.parse(text) as unknown);
  let message: unknown = text;
  try {
    message = JSON.parse(text) as unknown;
  } catch {
    // Not JSON: the body is the error text itself.
  }
  throw typeof message === "string" ? message : text;
};
