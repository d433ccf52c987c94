// Changing the login password: every backup that opens with the old password is encrypted again
// under the new one and sent with the change, so recovery keeps working on the user's devices.
import { apiRequest } from "./api";
import { BACKUP_VERSION, decryptBackup, encryptBackup, type KeyBackup } from "./deviceKeys/backupCipher";
import { setLoginPassword } from "./deviceKeys/identity";
import { keyBackupList } from "./replies";

/** One backup encrypted again under the new password. */
export interface KeyBackupUpdate {
  deviceId: string;
  previousCiphertext: string;
  salt: string;
  nonce: string;
  ciphertext: string;
}

/** Re-encrypts, one after another, the version-1 backups that open with the old password. */
async function reencryptBackups(
  backups: KeyBackup[],
  oldPassword: string,
  newPassword: string,
): Promise<KeyBackupUpdate[]> {
  const updates: KeyBackupUpdate[] = [];
  for (const backup of backups) {
    if (backup?.version !== BACKUP_VERSION) continue;
    let plaintext: Uint8Array;
    try {
      plaintext = await decryptBackup(oldPassword, backup);
    } catch {
      // Another password or damaged data: left as it is.
      continue;
    }
    try {
      const fresh = await encryptBackup(newPassword, plaintext);
      updates.push({
        deviceId: backup.deviceId,
        previousCiphertext: backup.ciphertext,
        salt: fresh.salt,
        nonce: fresh.nonce,
        ciphertext: fresh.ciphertext,
      });
    } finally {
      plaintext.fill(0);
    }
  }
  return updates;
}

/** Sends the new password with the re-encrypted backups; holds the new password once accepted. */
export async function changePassword(oldPassword: string, newPassword: string): Promise<void> {
  const backups = keyBackupList(await apiRequest("/devices/key-backups")) as KeyBackup[];
  const updates = await reencryptBackups(backups, oldPassword, newPassword);
  await apiRequest("/auth/password", {
    method: "PUT",
    body: {
      oldPassword,
      newPassword,
      backups: updates,
      backupSnapshot: backups.map((b) => ({ deviceId: b?.deviceId, ciphertext: b?.ciphertext })),
    },
  });
  setLoginPassword(newPassword);
}
