// What the page scripts find around them: the two values the shell puts in
// place in the bridge script, and the bridge object itself.
declare const VELMIO_KEY: string;
declare const VELMIO_LABEL: string;

interface VelmioIpcBridge {
  readonly key: string;
  readonly label: string;
  readonly handlers: Map<number, (payload: unknown, event: string) => void>;
  deliver(event: string, id: number, payload: unknown): void;
}

interface Window {
  readonly __VELMIO_IPC__?: VelmioIpcBridge;
}

/** The web process extension's call channel, taken (and removed) by the channel script. */
type VelmioIpcChannel = (
  path: string,
  headers: [string, string][],
  body: Uint8Array,
  done: (status: number, text: string, body: ArrayBuffer | null) => void,
) => void;

interface Window {
  __velmioIpcChannel?: VelmioIpcChannel;
}

/** The web process extension's ports, taken (and removed) by the port script. */
interface VelmioIpcPorts {
  /**
   * Calls the command at `path` with a new port; `done` gets the answer and, on success, the
   * port's id; `deliver` then gets each message (tag, bytes) and once (-1, null) the port's end.
   */
  open(
    path: string,
    headers: [string, string][],
    body: Uint8Array,
    done: (status: number, text: string, body: ArrayBuffer | null, id: number) => void,
    deliver: (tag: number, data: ArrayBuffer | null) => void,
  ): void;
  send(id: number, tag: number, bytes: Uint8Array): boolean;
  close(id: number): void;
}

interface Window {
  __velmioIpcPort?: VelmioIpcPorts;
}
