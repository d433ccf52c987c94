import { useSyncExternalStore } from "react";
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

// The signed-in session of this page, mirrored here so modules outside the root can read it.
let current: AuthSession | null = null;
const subscribers = new Set<() => void>();

export function getSession(): AuthSession | null {
  return current;
}

export function setSession(session: AuthSession | null): void {
  if (current === session) return;
  current = session;
  for (const callback of [...subscribers]) callback();
}

export function subscribeSession(callback: () => void): () => void {
  subscribers.add(callback);
  return () => {
    subscribers.delete(callback);
  };
}

export function useSession(): AuthSession | null {
  return useSyncExternalStore(subscribeSession, getSession, getSession);
}
