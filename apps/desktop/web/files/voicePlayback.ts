// One voice plays at a time across the page, the recorder's preview included.
let active: (() => void) | null = null;

/** Stops the playing voice, makes `stop` the active one; the returned release forgets it if still active. */
export function claimPlayback(stop: () => void): () => void {
  const previous = active;
  active = stop;
  if (previous && previous !== stop) previous();
  return () => {
    if (active === stop) active = null;
  };
}

export function stopPlayback(): void {
  const stop = active;
  active = null;
  stop?.();
}

/** The seconds a voice shows: rounded up, at most 60. */
export function voiceSeconds(ms: number): number {
  return Math.ceil(Math.min(60_000, Math.max(0, ms)) / 1000);
}

export const bubbleWidth = (seconds: number) => Math.min(260, 100 + seconds * 2.6);
