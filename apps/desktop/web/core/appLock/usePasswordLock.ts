import { useEffect, useMemo, useState } from "react";
import { LockModel, type LockModelOptions } from "./lockModel";
import type { PasswordLockSettings } from "./settings";

export interface PasswordLockModel {
  settings: PasswordLockSettings;
  locked: boolean;
  isLocked: () => boolean;
  lock: () => void;
  unlock: (pin: string) => Promise<void>;
  save: (next: PasswordLockSettings, pin?: string) => Promise<void>;
}

/** The PIN lock of the signed-in user, for as long as the chat view lives. */
export function usePasswordLock(
  userId: string,
  _platform: "desktop",
  extra: Omit<LockModelOptions, "userId" | "publish"> = {},
): PasswordLockModel {
  const [view, setView] = useState<{ settings: PasswordLockSettings; locked: boolean } | null>(null);
  const [model] = useState(
    () => new LockModel({ ...extra, userId, publish: (settings, locked) => setView({ settings, locked }) }),
  );
  useEffect(() => model.start(), [model]);
  const settings = view?.settings ?? model.settings;
  const locked = view?.locked ?? model.locked;
  return useMemo(
    () => ({ settings, locked, isLocked: model.isLocked, lock: model.lock, unlock: model.unlock, save: model.save }),
    [settings, locked, model],
  );
}
