import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useSingleRun } from "../core/singleRun";
import { apiPath, apiRequest, ApiError } from "../core/api";
import { memberList } from "../core/replies";
import { byPresenceThenName, filterPeople, personOf, sortMembers, toggleChosen, type Person } from "./groupRules";

export interface GroupRecord {
  id: string;
  name: string;
  avatarId: number;
  memberCount: number;
  ownerUserId: string;
}

export interface GroupMember extends Person {
  online: boolean;
  role: string;
}

export interface PendingGroupAction {
  title: string;
  description: string;
  confirmText?: string;
  danger: boolean;
  run: () => Promise<boolean>;
}

export interface GroupInfoProps {
  conversation: GroupRecord;
  userId: string;
  onClose: () => void;
  onChanged: () => unknown;
  /** After this user has left the group or dissolved it (the panel closes first). */
  onLeft?: () => void;
}

/** The add dialog's text for a refused addition. */
export function addErrorText(error: unknown): string {
  const code = error instanceof ApiError ? error.code : "";
  if (code === "group_member_required") return "你已不是该群成员，无法添加成员";
  if (code === "contact_required") return "只能添加当前联系人，请刷新联系人列表后重试";
  return "添加失败，请稍后重试";
}

/** Whether the owner's edits differ from the group's newest record. */
export function groupProfileDirty(
  groupName: string,
  groupAvatar: number,
  group: Pick<GroupRecord, "name" | "avatarId">,
): boolean {
  return groupName.trim() !== group.name || groupAvatar !== group.avatarId;
}

function memberOf(raw: unknown): GroupMember | null {
  const person = personOf(raw);
  if (!person) return null;
  const role = (raw as { role?: unknown }).role;
  return { ...person, online: person.online === true, role: typeof role === "string" ? role : "MEMBER" };
}

export function useGroupInfo({ conversation, userId, onClose, onChanged, onLeft }: GroupInfoProps) {
  const groupId = conversation.id;
  const [members, setMembers] = useState<GroupMember[]>([]);
  const [contacts, setContacts] = useState<Person[]>([]);
  const [memberQuery, setMemberQuery] = useState("");
  const [error, setError] = useState("");
  const [addError, setAddError] = useState("");
  const operation = useSingleRun();
  const [addOpen, setAddOpen] = useState(false);
  const [addQuery, setAddQuery] = useState("");
  const [addSelection, setAddSelection] = useState<string[]>([]);
  const [groupName, setGroupName] = useState(conversation.name);
  const [groupAvatar, setGroupAvatar] = useState(conversation.avatarId);
  const [pending, setPending] = useState<PendingGroupAction | null>(null);
  const currentGroup = useRef(groupId);
  currentGroup.current = groupId;
  const latest = useRef({ onClose, onChanged, onLeft });
  latest.current = { onClose, onChanged, onLeft };

  const load = useCallback(async () => {
    const id = groupId;
    try {
      const [m, c] = await Promise.all([
        apiRequest(apiPath`/conversations/${id}/members`).then(memberList),
        apiRequest<{ contacts?: unknown[] }>("/contacts"),
      ]);
      if (!Array.isArray(c?.contacts)) throw new Error("unexpected answer");
      // An answer for a group the panel no longer shows is dropped.
      if (currentGroup.current !== id) return;
      setMembers(m.map(memberOf).filter((x): x is GroupMember => x !== null));
      setContacts(c.contacts.map((x) => personOf(x)).filter((x): x is Person => x !== null));
    } catch {
      if (currentGroup.current === id) setError("无法加载群成员");
    }
  }, [groupId]);

  useEffect(() => {
    void load();
  }, [load]);

  /** Runs one operation of the panel under the shared busy flag. */
  const guarded = async (run: () => Promise<boolean>): Promise<boolean> => (await operation.run(run)) ?? false;

  const action = (path: string, method: string) =>
    guarded(async () => {
      setError("");
      try {
        await apiRequest(path, { method });
      } catch {
        setError("操作失败，请稍后重试");
        return false;
      }
      void latest.current.onChanged();
      const closes = path.endsWith("/leave") || (method === "DELETE" && path === apiPath`/conversations/${groupId}`);
      if (closes) {
        latest.current.onClose();
        latest.current.onLeft?.();
      } else await load();
      return true;
    });

  const transferOwner = (memberId: string) =>
    guarded(async () => {
      setError("");
      try {
        await apiRequest(apiPath`/conversations/${groupId}/owner`, { method: "POST", body: { userId: memberId } });
      } catch {
        setError("转让群主失败，请稍后重试");
        return false;
      }
      void latest.current.onChanged();
      await load();
      return true;
    });

  const confirmAdd = () => {
    if (addSelection.length === 0) return Promise.resolve(false);
    return guarded(async () => {
      setAddError("");
      try {
        await apiRequest(apiPath`/conversations/${groupId}/members`, {
          method: "POST",
          body: { userIds: addSelection },
        });
      } catch (e) {
        setAddError(addErrorText(e));
        return false;
      }
      setAddOpen(false);
      void latest.current.onChanged();
      await load();
      return true;
    });
  };

  const saveGroup = () =>
    guarded(async () => {
      setError("");
      try {
        await apiRequest(apiPath`/conversations/${groupId}/group`, {
          method: "PATCH",
          body: { name: groupName.trim(), avatarId: groupAvatar },
        });
      } catch {
        setError("保存群资料失败");
        return false;
      }
      void latest.current.onChanged();
      return true;
    });

  const runPending = async () => {
    const p = pending;
    if (!p || operation.isRunning()) return;
    if (await p.run()) setPending((now) => (now === p ? null : now));
  };

  const openAdd = () => {
    setAddSelection([]);
    setAddQuery("");
    setAddError("");
    setAddOpen(true);
  };

  const memberIds = useMemo(() => new Set(members.map((m) => m.id)), [members]);
  const candidates = useMemo(() => {
    const seen = new Set<string>();
    const list = contacts.filter((c) => !memberIds.has(c.id) && !seen.has(c.id) && seen.add(c.id));
    return byPresenceThenName(list);
  }, [contacts, memberIds]);

  return {
    conversation,
    userId,
    onClose,
    groupId,
    members,
    memberQuery,
    setMemberQuery,
    error,
    addError,
    busy: operation.running,
    addOpen,
    setAddOpen,
    addQuery,
    setAddQuery,
    addSelection,
    groupName,
    setGroupName,
    groupAvatar,
    setGroupAvatar,
    pending,
    setPending,
    owner: conversation.ownerUserId === userId,
    profileDirty: groupProfileDirty(groupName, groupAvatar, conversation),
    visibleMembers: sortMembers(filterPeople(members, memberQuery)),
    candidates,
    visibleCandidates: filterPeople(candidates, addQuery),
    openAdd,
    toggleCandidate: (id: string) => setAddSelection((old) => toggleChosen(old, id, members.length)),
    action,
    confirmAdd,
    transferOwner,
    saveGroup,
    runPending,
  };
}

export type GroupInfoState = ReturnType<typeof useGroupInfo>;
