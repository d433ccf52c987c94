// Reading file sources: whole-file digests, duplicate detection and conversion to a Blob.
import { base64UrlEncode, createBlake3, fileChunkSize } from "../core/deviceKeys";
import type { FileSource } from "./shellFiles";

export interface SizedSource {
  readonly name?: string;
  readonly size: number;
  readonly type?: string;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

/** Bytes [start, end) of a source. */
export async function readRange(source: SizedSource, start: number, end: number): Promise<Uint8Array> {
  return new Uint8Array(await source.slice(start, end).arrayBuffer());
}

const yieldToEventLoop = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

const digests = new WeakMap<object, Promise<string>>();

/** The unpadded base64url BLAKE3 digest of a whole source, computed once per source object. */
export function fileDigest(source: SizedSource): Promise<string> {
  const known = digests.get(source);
  if (known) return known;
  const running = (async () => {
    const hasher = createBlake3();
    for (let start = 0; start < source.size; start += fileChunkSize) {
      hasher.update(await readRange(source, start, Math.min(source.size, start + fileChunkSize)));
      await yieldToEventLoop();
    }
    return base64UrlEncode(hasher.digest());
  })();
  digests.set(source, running);
  running.catch(() => digests.delete(source));
  return running;
}

/** Whether `list` holds a source of the same name, size and content; reads nothing without a name and size match. */
export async function findDuplicate(source: SizedSource, list: readonly SizedSource[]): Promise<boolean> {
  const candidates = list.filter(
    (other) => other !== source && other.name === source.name && other.size === source.size,
  );
  if (candidates.length === 0) return false;
  const own = await fileDigest(source);
  for (const candidate of candidates) if ((await fileDigest(candidate)) === own) return true;
  return false;
}

export async function sourceToBlob(source: FileSource | SizedSource): Promise<Blob> {
  if (source instanceof Blob) return source;
  const parts: Uint8Array<ArrayBuffer>[] = [];
  for (let start = 0; start < source.size; start += fileChunkSize) {
    parts.push(new Uint8Array(await source.slice(start, Math.min(source.size, start + fileChunkSize)).arrayBuffer()));
  }
  return new Blob(parts, { type: source.type ?? "" });
}
