import { useCallback, useEffect, useRef, useState } from "react";
import { apiRequest } from "../core/api";
import type { AuthSession } from "../core/records";
import { copyText } from "./copyText";

/** How long the copied mark of the account number stays. */
export const COPIED_MARK_MS = 1600;

export interface SavedProfile {
  displayName: string;
  avatarId: number;
}

export interface ProfileState {
  profile: SavedProfile;
  profileName: string;
  setProfileName: (name: string) => void;
  profileAvatar: number;
  setProfileAvatar: (avatarId: number) => void;
  copiedNumber: boolean;
  saveProfile: () => Promise<void>;
  saveAvatar: (avatarId: number) => Promise<void>;
  copyAccountNumber: () => Promise<void>;
}

/** Whether the edited nickname would change the saved one: not blank, and different once trimmed. */
export function nicknameDirty(profileName: string, saved: SavedProfile): boolean {
  const name = profileName.trim();
  return name !== "" && name !== saved.displayName;
}

function savedFrom(answer: unknown, fallback: SavedProfile): SavedProfile {
  const a = (answer ?? {}) as Partial<SavedProfile>;
  return {
    displayName: typeof a.displayName === "string" ? a.displayName : fallback.displayName,
    avatarId: typeof a.avatarId === "number" ? a.avatarId : fallback.avatarId,
  };
}

/** The signed-in user's profile and the operations of the settings dialog on it. */
export function useProfile(auth: AuthSession, onSaved: () => void): ProfileState {
  const [profile, setProfile] = useState<SavedProfile>({
    displayName: auth.user.displayName,
    avatarId: auth.user.avatarId,
  });
  const [profileName, setProfileName] = useState(auth.user.displayName);
  const [profileAvatar, setProfileAvatar] = useState(auth.user.avatarId);
  const [copiedNumber, setCopiedNumber] = useState(false);
  const latest = useRef({ profile, profileName, profileAvatar, onSaved });
  latest.current = { profile, profileName, profileAvatar, onSaved };
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  const put = (displayName: string, avatarId: number) =>
    apiRequest("/auth/profile", { method: "PUT", body: { displayName, avatarId } });

  const saveProfile = useCallback(async () => {
    const { profileName: edited, profileAvatar: avatarId, profile: saved } = latest.current;
    const displayName = edited.trim();
    if (displayName === "") return;
    const answer = await put(displayName, avatarId);
    setProfile(savedFrom(answer, saved));
    latest.current.onSaved();
  }, []);

  const saveAvatar = useCallback(async (avatarId: number) => {
    const saved = latest.current.profile;
    const next = savedFrom(await put(saved.displayName, avatarId), saved);
    setProfile(next);
    setProfileAvatar(next.avatarId);
  }, []);

  const accountNumber = auth.user.accountNumber;
  const copyAccountNumber = useCallback(async () => {
    if (!accountNumber) {
      setCopiedNumber(false);
      return;
    }
    try {
      await copyText(accountNumber);
    } catch {
      setCopiedNumber(false);
      return;
    }
    setCopiedNumber(true);
    // Each copy sets its own timer; the first to run ends the mark.
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setCopiedNumber(false);
    }, COPIED_MARK_MS);
    timers.current.add(timer);
  }, [accountNumber]);

  return {
    profile,
    profileName,
    setProfileName,
    profileAvatar,
    setProfileAvatar,
    copiedNumber,
    saveProfile,
    saveAvatar,
    copyAccountNumber,
  };
}
