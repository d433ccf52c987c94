/** Starts the page's hashing worker, which every transfer shares. */
export function startHashWorker(): Worker {
  return new Worker(new URL("./blake3.worker.ts", import.meta.url), { type: "module", name: "blake3" });
}
