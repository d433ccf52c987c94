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
