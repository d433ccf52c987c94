// Group conversations of the test server: creating a group, its name and avatar, adding and removing
// members, moving the ownership, leaving and dissolving. Every change tells the members concerned
// with a contacts_changed push, which makes their pages reload the conversation list.
import { bodyOf } from "./contacts.js";
import { authed, type ConversationStore, type Router, type StoredConversation } from "./conversations.js";
import { HttpError } from "./httpError.js";

export const MAX_GROUP_MEMBERS = 5000;
const MAX_GROUP_NAME = 40;
const GROUP_AVATAR_COUNT = 9;

function groupName(value: unknown): string {
  const name = typeof value === "string" ? value.trim() : "";
  if (name === "" || Array.from(name).length > MAX_GROUP_NAME) throw new HttpError(400, "invalid_group_name");
  return name;
}

function groupAvatar(value: unknown): number {
  if (typeof value !== "number" || !Number.isInteger(value) || value < 1 || value > GROUP_AVATAR_COUNT) {
    throw new HttpError(400, "invalid_avatar_id");
  }
  return value;
}

function userIds(value: unknown): string[] {
  if (!Array.isArray(value) || value.some((id) => typeof id !== "string" || id === ""))
    throw new HttpError(400, "invalid_user_ids");
  return [...new Set(value as string[])];
}

export function registerGroupRoutes(router: Router, store: ConversationStore): void {
  /** The group when the user is one of its members; the same answer for unknown ids and others' groups. */
  const groupOf = (
    conversationId: string,
    userId: string,
    code = "conversation_not_found",
  ): StoredConversation & { group: NonNullable<StoredConversation["group"]> } => {
    const c = store.conversation(conversationId);
    if (!c || !c.members.has(userId)) throw new HttpError(code === "conversation_not_found" ? 404 : 403, code);
    if (c.kind !== "GROUP" || !c.group) throw new HttpError(400, "not_a_group");
    return c as StoredConversation & { group: NonNullable<StoredConversation["group"]> };
  };
  const ownedGroup = (conversationId: string, userId: string) => {
    const c = groupOf(conversationId, userId);
    if (c.group.ownerUserId !== userId) throw new HttpError(403, "group_owner_required");
    return c;
  };
  const requireContacts = (userId: string, ids: string[]) => {
    if (ids.some((id) => id === userId || !store.isContact(userId, id))) throw new HttpError(403, "contact_required");
  };
  /** Takes a member out of the group. */
  const dropMember = (c: StoredConversation, memberId: string) => {
    c.members.delete(memberId);
    c.readSeq.delete(memberId);
  };

  router.add(
    "POST",
    "/conversations/groups",
    authed((userId, request) => {
      const b = bodyOf(request);
      const name = groupName(b.name);
      const avatarId = groupAvatar(b.avatarId);
      const members = userIds(b.memberUserIds);
      if (members.length === 0) throw new HttpError(400, "invalid_user_ids");
      if (members.length + 1 > MAX_GROUP_MEMBERS) throw new HttpError(400, "group_full");
      requireContacts(userId, members);
      const id = store.createGroup(userId, members, name, avatarId);
      return { id };
    }),
  );

  router.add(
    "PATCH",
    "/conversations/:id/group",
    authed((userId, request) => {
      const c = ownedGroup(request.params.id, userId);
      const b = bodyOf(request);
      const name = groupName(b.name);
      const avatarId = groupAvatar(b.avatarId);
      c.group.name = name;
      c.group.avatarId = avatarId;
      return { ...c.group, memberCount: c.members.size };
    }),
  );

  router.add(
    "POST",
    "/conversations/:id/members",
    authed((userId, request) => {
      const c = groupOf(request.params.id, userId, "group_member_required");
      const fresh = userIds(bodyOf(request).userIds).filter((id) => !c.members.has(id));
      requireContacts(userId, fresh);
      if (c.members.size + fresh.length > MAX_GROUP_MEMBERS) throw new HttpError(400, "group_full");
      for (const id of fresh) {
        c.members.set(id, "MEMBER");
        // A new member starts reading after what was said before they joined.
        c.readSeq.set(id, c.nextSeq);
      }
      return { added: fresh.length };
    }),
  );

  router.add(
    "DELETE",
    "/conversations/:id/members/:userId",
    authed((userId, request) => {
      const c = ownedGroup(request.params.id, userId);
      const target = request.params.userId;
      if (target === userId) throw new HttpError(400, "owner_cannot_be_removed");
      if (!c.members.has(target)) throw new HttpError(404, "member_not_found");
      dropMember(c, target);
      return {};
    }),
  );

  router.add(
    "POST",
    "/conversations/:id/owner",
    authed((userId, request) => {
      const c = ownedGroup(request.params.id, userId);
      const target = bodyOf(request).userId;
      if (typeof target !== "string" || target === userId || !c.members.has(target))
        throw new HttpError(404, "member_not_found");
      c.members.set(userId, "MEMBER");
      c.members.set(target, "OWNER");
      c.group.ownerUserId = target;
      return {};
    }),
  );

  router.add(
    "POST",
    "/conversations/:id/leave",
    authed((userId, request) => {
      const c = groupOf(request.params.id, userId);
      // The owner hands the group on or dissolves it; a group never stays without its owner.
      if (c.group.ownerUserId === userId) throw new HttpError(400, "owner_cannot_leave");
      dropMember(c, userId);
      return {};
    }),
  );

  router.add(
    "DELETE",
    "/conversations/:id",
    authed((userId, request) => {
      const c = ownedGroup(request.params.id, userId);
      store.removeConversation(c.id);
      return {};
    }),
  );
}
