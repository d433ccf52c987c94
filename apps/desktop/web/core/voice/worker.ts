/** Starts the MP3 encoder as a module worker; one per recording. */
export function startMp3Worker(): Worker {
  return new Worker(new URL("./mp3.worker.ts", import.meta.url), { type: "module", name: "mp3" });
}
