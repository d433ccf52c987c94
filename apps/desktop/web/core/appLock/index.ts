export * from "./settings";
export { LockModel, lockTexts } from "./lockModel";
export type { TransferSource } from "./activity";
export { usePasswordLock, type PasswordLockModel } from "./usePasswordLock";
export { LockScreen } from "./LockScreen";
export { LockSettingsDialog, LockToggleRow } from "./LockSettingsDialog";
