/** Starts the hashing worker of one transfer. */
export function startHashWorker(): Worker {
  return new Worker(new URL("./blake3.worker.ts", import.meta.url), { type: "module", name: "blake3" });
}
