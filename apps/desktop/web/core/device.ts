import { randomUuid } from "./ids";
import { invoke } from "./ipc/client";

const DEVICE_ID_KEY = "velmio-native-device-id";
// As the shell names the device when it cannot tell the computer's name.
const FALLBACK_DEVICE_NAME = "Linux (计算机)";

/** This installation's device id, created on first need; nothing when web storage is unusable. */
export function getNativeDeviceId(): string | undefined {
  try {
    const stored = window.localStorage.getItem(DEVICE_ID_KEY);
    if (stored) return stored;
    const id = randomUuid();
    window.localStorage.setItem(DEVICE_ID_KEY, id);
    return id;
  } catch {
    return undefined;
  }
}

export async function getDeviceName(): Promise<string> {
  try {
    const name = await invoke("get_device_name");
    return typeof name === "string" ? name : FALLBACK_DEVICE_NAME;
  } catch {
    return FALLBACK_DEVICE_NAME;
  }
}

/** Forgets the PIN lock's locked flag of a user, so a new login never starts locked. */
export function clearLockState(userId: string): void {
  try {
    window.sessionStorage.removeItem(`velmio:password-lock-state:${userId}`);
  } catch {
    // Storage unavailable: nothing to clear.
  }
}
