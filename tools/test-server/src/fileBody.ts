// A reply body that is a file on disk: sent with its length as the file is read, a piece at a time,
// so that a large body is neither held whole in memory nor copied on its way out.
import type { FileHandle } from "node:fs/promises";

export class FileBody {
  /** `handle` is open on the file (it stays readable if the file is removed meanwhile); sending closes it. */
  constructor(
    readonly handle: FileHandle,
    readonly size: number,
  ) {}
}
