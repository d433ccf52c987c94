export * from "./settings";
export type { TransferSource } from "./activity";
export { usePasswordLock, type PasswordLockModel } from "./usePasswordLock";
export { LockScreen } from "./LockScreen";
export { LockSettingsDialog } from "./LockSettingsDialog";
