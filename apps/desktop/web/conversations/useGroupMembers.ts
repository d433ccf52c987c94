import { useEffect, useState } from "react";
import { apiRequest } from "../core/api";
import { memberList } from "../core/replies";
import type { Conversation, UserSummary } from "../core/records";
import { conversationPath } from "./paths";

export interface GroupMember extends UserSummary {
  online: boolean;
  role: string;
}

/** The members of a group conversation, refreshed on focus and whenever the inputs change. */
export function useGroupMembers(
  conversation: Conversation | null | undefined,
  online: boolean,
  panelOpen: boolean,
): Map<string, GroupMember> | undefined {
  const [held, setHeld] = useState<{ id: string; members: Map<string, GroupMember> } | null>(null);
  const id = conversation?.kind === "GROUP" ? conversation.id : "";
  useEffect(() => {
    if (id === "") return;
    let current = true;
    const fetchMembers = () => {
      void apiRequest(conversationPath(id, "/members"))
        .then((body) => {
          const members = memberList(body);
          if (current) setHeld({ id, members: new Map(members.map((m) => [m.id, m])) });
        })
        .catch(() => undefined);
    };
    fetchMembers();
    window.addEventListener("focus", fetchMembers);
    return () => {
      current = false;
      window.removeEventListener("focus", fetchMembers);
    };
  }, [id, conversation, online, panelOpen]);
  return held && held.id === id ? held.members : undefined;
}
