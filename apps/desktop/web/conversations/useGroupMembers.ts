import { useEffect, useRef, useState } from "react";
import { apiRequest } from "../core/api";
import { memberList } from "../core/replies";
import type { Conversation, UserSummary } from "../core/records";
import { conversationPath } from "./paths";

export interface GroupMember extends UserSummary {
  online: boolean;
  role: string;
}

/** The shortest time between two requests that a changed conversation record asks for. */
export const membersRefreshMs = 5_000;

interface MembersFetch {
  fetch: () => void;
  /** When the last request of these inputs left (`Date.now()`). */
  at: number;
}

/**
 * The members of a group conversation: asked for when the conversation or a
 * flag changes and on every window focus, and again when the conversation's
 * record changes, at most once per `membersRefreshMs` (a live message replaces
 * the record, so a busy group would otherwise ask on every message).
 */
export function useGroupMembers(
  conversation: Conversation | null | undefined,
  online: boolean,
  panelOpen: boolean,
): Map<string, GroupMember> | undefined {
  const [held, setHeld] = useState<{ id: string; members: Map<string, GroupMember> } | null>(null);
  const id = conversation?.kind === "GROUP" ? conversation.id : "";
  const fetcher = useRef<MembersFetch | null>(null);
  useEffect(() => {
    if (id === "") return;
    let current = true;
    const own: MembersFetch = {
      at: 0,
      fetch: () => {
        own.at = Date.now();
        void apiRequest(conversationPath(id, "/members"))
          .then((body) => {
            const members = memberList(body);
            if (current) setHeld({ id, members: new Map(members.map((m) => [m.id, m])) });
          })
          .catch(() => undefined);
      },
    };
    fetcher.current = own;
    own.fetch();
    window.addEventListener("focus", own.fetch);
    return () => {
      current = false;
      if (fetcher.current === own) fetcher.current = null;
      window.removeEventListener("focus", own.fetch);
    };
  }, [id, online, panelOpen]);

  const record = useRef(conversation);
  useEffect(() => {
    const previous = record.current;
    record.current = conversation;
    const own = fetcher.current;
    // A new conversation was asked for by the effect above.
    if (!own || previous === conversation || previous?.id !== conversation?.id) return undefined;
    const wait = own.at + membersRefreshMs - Date.now();
    if (wait <= 0) {
      own.fetch();
      return undefined;
    }
    const timer = setTimeout(() => {
      if (fetcher.current === own) own.fetch();
    }, wait);
    return () => clearTimeout(timer);
  }, [conversation]);
  return held && held.id === id ? held.members : undefined;
}
