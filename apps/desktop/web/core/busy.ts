import { useCallback, useEffect, useRef } from "react";

// Page-wide registry of work that must not be interrupted by the automatic app lock.
const held = new Set<symbol>();
const subscribers = new Set<() => void>();

function notify(): void {
  for (const callback of [...subscribers]) callback();
}

export function isBusy(): boolean {
  return held.size > 0;
}

export function subscribeBusy(callback: () => void): () => void {
  // A wrapper keeps a callback subscribed twice as two subscriptions.
  const entry = () => callback();
  subscribers.add(entry);
  return () => {
    subscribers.delete(entry);
  };
}

/** Takes a busy token; the returned function releases it (a second release does nothing). */
export function acquireBusy(): () => void {
  const token = Symbol("busy");
  held.add(token);
  notify();
  return () => {
    if (held.delete(token)) notify();
  };
}

const noop = () => {};

/** An acquire function stable for the component's life; its tokens are released at unmount. */
export function useBusyToken(): () => () => void {
  const releases = useRef(new Set<() => void>());
  const mounted = useRef(false);

  useEffect(() => {
    mounted.current = true;
    const own = releases.current;
    return () => {
      mounted.current = false;
      for (const release of [...own]) release();
      own.clear();
    };
  }, []);

  return useCallback(() => {
    if (!mounted.current) return noop;
    const release = acquireBusy();
    const own = releases.current;
    const wrapped = () => {
      own.delete(wrapped);
      release();
    };
    own.add(wrapped);
    return wrapped;
  }, []);
}
