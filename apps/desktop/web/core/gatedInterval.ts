/**
 * A repeating timer that runs only while there is something for it to do:
 * `wake` starts it when `wanted` holds, and a run after which `wanted` no
 * longer holds stops it. Call `wake` whenever something `wanted` reads may
 * have changed; an idle page then keeps no timer at all.
 */
export interface GatedInterval {
  wake(): void;
  stop(): void;
  /** Whether the timer is running. */
  readonly running: boolean;
}

export function gatedInterval(run: () => void, ms: number, wanted: () => boolean): GatedInterval {
  let timer: ReturnType<typeof setInterval> | null = null;
  const stop = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const tick = () => {
    run();
    if (!wanted()) stop();
  };
  return {
    wake() {
      if (timer === null && wanted()) timer = setInterval(tick, ms);
    },
    stop,
    get running() {
      return timer !== null;
    },
  };
}
