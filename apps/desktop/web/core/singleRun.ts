import { useRef, useState } from "react";

export interface SingleRun {
  /** True while an operation runs, for the busy look of what started it. */
  running: boolean;
  /** True from the start of an operation until it settles, already within the handler that started it. */
  isRunning: () => boolean;
  /** Runs `operation` unless one is still running, in which case it resolves to undefined at once. */
  run: <T>(operation: () => Promise<T>) => Promise<T | undefined>;
}

/** One operation at a time (a save, a request): a second start while the first runs does nothing. */
export function useSingleRun(): SingleRun {
  const [running, setRunning] = useState(false);
  const active = useRef(false);
  return {
    running,
    isRunning: () => active.current,
    run: async (operation) => {
      if (active.current) return undefined;
      active.current = true;
      setRunning(true);
      try {
        return await operation();
      } finally {
        active.current = false;
        setRunning(false);
      }
    },
  };
}
