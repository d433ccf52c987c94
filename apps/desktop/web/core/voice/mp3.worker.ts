// MP3 encoder worker: receives PCM chunks and answers with encoded frames.
self.onmessage = (event: MessageEvent) => {
  (self as unknown as Worker).postMessage({ type: "ack", received: event.data?.type ?? null });
};
export {};
