import type { ArgsJsonText } from "./argsJson";
import type { BytesCommands, JsonCommands, PortCommands, ShellEventName, ShellEvents } from "./generated/commands";

/** The bridge that the shell defines at document start. */
export interface IpcBridge {
  readonly key: string;
  readonly label: string;
  readonly handlers: Map<number, (payload: unknown, event: string) => void>;
  deliver(event: string, id: number, payload: unknown): void;
}

/**
 * The page's end of a port that a port command opened: messages each way, each a tag (0 to 255)
 * and at most 65,536 bytes, that leave and arrive without the calls' round trips.
 */
export interface IpcPort {
  /** Sends one message after those before it; false when it cannot go (closed, or too much waits). */
  send(tag: number, bytes: Uint8Array): boolean;
  /** Closes the page's end; nothing more is delivered. */
  close(): void;
  /** Each message from the shell, in order (held until a handler is set). */
  onmessage: ((tag: number, data: ArrayBuffer) => void) | null;
  /** Once, after the last message, when the shell's end has gone. */
  onclose: (() => void) | null;
}

interface IpcPorts {
  open(command: string, args: unknown): Promise<IpcPort>;
}

declare global {
  interface Window {
    __VELMIO_IPC__?: IpcBridge;
    __VELMIO_IPC_PORT__?: IpcPorts;
  }
}

export const NO_SHELL_TEXT = "桌面外壳不可用：此页面不在言舟桌面程序中运行";

function bridge(): IpcBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__VELMIO_IPC__;
}

export function hasShell(): boolean {
  return bridge() !== undefined;
}

async function readReply(response: Response): Promise<unknown> {
  if (response.ok) {
    const type = (response.headers.get("content-type") ?? "").toLowerCase();
    if (type.startsWith("application/octet-stream")) return response.arrayBuffer();
    const text = await response.text();
    return text === "" ? null : (JSON.parse(text) as unknown);
  }
  const text = await response.text();
  let message: unknown = text;
  try {
    message = JSON.parse(text) as unknown;
  } catch {
    // A body that is not JSON is taken as the error text itself.
  }
  // The shell's error is one plain text: reject with that string, not an Error.
  throw typeof message === "string" ? message : text;
}

async function post(command: string, headers: Record<string, string>, body: BodyInit): Promise<unknown> {
  const ipc = bridge();
  if (!ipc) throw NO_SHELL_TEXT;
  const response = await fetch("ipc://localhost/" + encodeURIComponent(command), {
    method: "POST",
    headers: { ...headers, "x-velmio-invoke-key": ipc.key },
    body,
  });
  return readReply(response);
}

/** Untyped JSON call, for the framework's own commands. */
function invokeRaw(command: string, args?: Record<string, unknown>): Promise<unknown> {
  return post(command, { "content-type": "application/json" }, JSON.stringify(args ?? {}));
}

/**
 * JSON call whose arguments are already serialised: `argsJson` is sent as
 * the body unchanged, so numbers beyond 2^53 (message seqs) keep every digit.
 */
export function invokeJson<K extends keyof JsonCommands>(
  command: K,
  argsJson: ArgsJsonText<K>,
): Promise<JsonCommands[K]["result"]> {
  return post(command, { "content-type": "application/json" }, argsJson) as Promise<JsonCommands[K]["result"]>;
}

export function invoke<K extends keyof JsonCommands>(
  command: K,
  ...args: keyof JsonCommands[K]["args"] extends never
    ? [args?: JsonCommands[K]["args"]]
    : [args: JsonCommands[K]["args"]]
): Promise<JsonCommands[K]["result"]> {
  return invokeRaw(command, args[0]) as Promise<JsonCommands[K]["result"]>;
}

export function invokeBytes<K extends keyof BytesCommands>(
  command: K,
  bytes: ArrayBuffer | Uint8Array | Blob,
  headers: BytesCommands[K]["headers"],
): Promise<BytesCommands[K]["result"]> {
  return post(
    command,
    { ...(headers as Record<string, string>), "content-type": "application/octet-stream" },
    bytes as BodyInit,
  ) as Promise<BytesCommands[K]["result"]>;
}

/** Whether this page can open ports (the shell's web process extension gave it them). */
export function hasPorts(): boolean {
  return typeof window !== "undefined" && window.__VELMIO_IPC_PORT__ !== undefined;
}

/** Calls a port command; resolves to the page's end of the port it opened, or rejects as a call does. */
export function openPort<K extends keyof PortCommands>(command: K, args: PortCommands[K]["args"]): Promise<IpcPort> {
  const ports = typeof window === "undefined" ? undefined : window.__VELMIO_IPC_PORT__;
  if (!ports) return Promise.reject(NO_SHELL_TEXT);
  return ports.open(command, args);
}

let nextHandlerId = 1;

/** What hears one shell event: its payload as the command table gives it. */
export type ShellEventHandler<E extends ShellEventName> = (payload: ShellEvents[E]) => void;

/** Listens to a shell event; resolves to the unlisten function. */
export async function listen<E extends ShellEventName>(
  event: E,
  handler: ShellEventHandler<E>,
): Promise<() => Promise<void>> {
  const ipc = bridge();
  if (!ipc) throw NO_SHELL_TEXT;
  let id = nextHandlerId;
  while (ipc.handlers.has(id)) id += 1;
  nextHandlerId = id + 1;
  ipc.handlers.set(id, (payload) => handler(payload as ShellEvents[E]));
  try {
    await invokeRaw("plugin:event|listen", { event, handler: id });
  } catch (error) {
    ipc.handlers.delete(id);
    throw error;
  }
  return async () => {
    ipc.handlers.delete(id);
    await invokeRaw("plugin:event|unlisten", { event, eventId: id });
  };
}

/** Operations on the window that shows this page. */
export const currentWindow = {
  close: () => invokeRaw("plugin:window|close") as Promise<null>,
  minimize: () => invokeRaw("plugin:window|minimize") as Promise<null>,
  toggleMaximize: () => invokeRaw("plugin:window|toggle_maximize") as Promise<null>,
  startDragging: () => invokeRaw("plugin:window|start_dragging") as Promise<null>,
  isFocused: () => invokeRaw("plugin:window|is_focused") as Promise<boolean>,
  onFocusChanged: (handler: (focused: boolean) => void) =>
    listen("window-focus-changed", (payload) => handler(Boolean(payload?.focused))),
};
