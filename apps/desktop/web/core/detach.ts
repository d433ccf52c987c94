// Letting go of a socket or a channel: no handler of ours hears what it still fires, and closing
// one already closed (or never opened, which some engines refuse with a throw) is not a failure.

interface EventSource {
  onopen: unknown;
  onmessage: unknown;
  onerror: unknown;
  onclose: unknown;
}

export function detachHandlers(source: EventSource): void {
  source.onopen = null;
  source.onmessage = null;
  source.onerror = null;
  source.onclose = null;
}

export function closeQuietly(target: { close(): void }): void {
  try {
    target.close();
  } catch {
    // Already closed, or never opened.
  }
}
