import { invokeJson } from "../core/ipc/client";
import type { CacheSender } from "./localMessageStore";

/**
 * Sends the pre-serialised arguments of `cache_messages` to the shell. The
 * typed IPC client serialises objects itself, which would round a `seq`
 * above 2^53; this posts the exact JSON text the store built from the
 * command's typed arguments.
 */
export const shellCacheSender: CacheSender = (argsJson) => invokeJson("cache_messages", argsJson);
