// Device identity keys, key backups and file-key cryptography: the one module other code imports.
export { base64UrlDecode, base64UrlEncode } from "./deviceKeys/base64url";
export { deriveBackupKey, type KeyBackup } from "./deviceKeys/backupCipher";
export {
  dismissKeySaveNotice,
  getDeviceKeyPair,
  getKeySaveNotice,
  getLoginPassword,
  recoverKeyBackups,
  registerDeviceKey,
  setLoginPassword,
  subscribeKeySaveNotice,
  type IdentityKeyPair,
} from "./deviceKeys/identity";
export { listRecoveredKeys, openIdentityDb, saveRecoveredKey, type RecoveredKey } from "./deviceKeys/recoveredKeys";
export {
  chunkAdditionalData,
  chunkNonce,
  createBlake3,
  decryptChunk,
  encryptChunk,
  fileChunkSize,
  maxFileSize,
  prepareFileEncryption,
  rewrapFileKey,
  unwrapFileKey,
  wrapFileKey,
  MISSING_MEMBER_KEYS_TEXT,
  NO_ENVELOPE_TEXT,
  UNWRAP_FAILED_TEXT,
  type Blake3Hasher,
  type FileDevice,
  type FileKeyEnvelope,
  type FileKeyMaterial,
} from "./deviceKeys/fileCrypto";
export { createStreamHasher, type StreamHasher } from "./deviceKeys/streamHasher";
export { fetchBinary } from "./deviceKeys/fetchBinary";
export { CHUNK_AAD_LABEL, FILE_KEY_WRAP_INFO } from "./deviceKeys/labels";
