import type { AuthSession } from "./records";

/** What the signed-in view receives from the root. */
export interface SignedInViewProps {
  platform: "desktop";
  auth: AuthSession;
  signOut: () => Promise<void> | void;
}

/** What the decrypted-file cache is leased to while a session is held. */
export interface SessionLease {
  sessionId: string;
  userId: string;
}

/**
 * Hooks of the page-wide stores that follow the session (the decrypted-file cache registers its
 * `setSession` and `clear` here, so the root need not import it).
 */
export interface SessionHooks {
  setSession(lease: SessionLease | null): void;
  clear(): void;
}

const hooks = new Set<SessionHooks>();

export function registerSessionHooks(entry: SessionHooks): () => void {
  hooks.add(entry);
  return () => {
    hooks.delete(entry);
  };
}

export function leaseSession(lease: SessionLease | null): void {
  for (const entry of hooks) entry.setSession(lease);
}

export function clearSessionCaches(): void {
  for (const entry of hooks) entry.clear();
}
