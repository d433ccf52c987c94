// The signed-in user's profile, the lookup of users by account number and the contact list of the
// test server. The contact relation itself lives in the ConversationStore.
import {
  authed,
  type ConversationContext,
  type ConversationStore,
  type RouteRequest,
  type Router,
} from "./conversations.js";
import type { UserRecord } from "../../../libs/wire/records.js";
import { HttpError } from "./httpError.js";

export interface ContactContext extends ConversationContext {
  /** Stores a new display name and avatar; answers the updated user. */
  updateProfile(userId: string, displayName: string, avatarId: number): UserRecord | undefined;
}

const MAX_DISPLAY_NAME = 80;
const USER_AVATAR_COUNT = 31;

export function bodyOf(request: RouteRequest): Record<string, unknown> {
  const b = request.body;
  return b && typeof b === "object" && !Array.isArray(b) ? (b as Record<string, unknown>) : {};
}

export function registerContactRoutes(router: Router, ctx: ContactContext, store: ConversationStore): void {
  const summary = (user: UserRecord) => ({ ...user, online: ctx.online?.(user.id) ?? false });

  router.add(
    "PUT",
    "/auth/profile",
    authed((userId, request) => {
      const b = bodyOf(request);
      const name = typeof b.displayName === "string" ? b.displayName.trim() : "";
      if (name === "" || Array.from(name).length > MAX_DISPLAY_NAME) throw new HttpError(400, "invalid_display_name");
      const avatarId = b.avatarId;
      if (typeof avatarId !== "number" || !Number.isInteger(avatarId) || avatarId < 1 || avatarId > USER_AVATAR_COUNT) {
        throw new HttpError(400, "invalid_avatar_id");
      }
      const user = ctx.updateProfile(userId, name, avatarId);
      if (!user) throw new HttpError(404, "user_not_found");
      store.pushTo(store.peersOf(userId), { kind: "profile_updated", user });
      return user;
    }),
  );

  router.add(
    "GET",
    "/users/lookup",
    authed((userId, request) => {
      const number = request.query.get("number") ?? "";
      if (!/^\d{3,11}$/.test(number)) throw new HttpError(400, "invalid_account_number");
      const user = ctx.userByAccount?.(number);
      if (!user) throw new HttpError(404, "user_not_found");
      return {
        user: {
          ...summary(user),
          isContact: store.isContact(userId, user.id),
          pendingRequest: store.hasPendingRequest(userId, user.id),
        },
      };
    }),
  );

  router.add(
    "GET",
    "/contacts",
    authed((userId) => ({
      contacts: store
        .contactIds(userId)
        .map((id) => ctx.user(id))
        .filter((u): u is UserRecord => u !== undefined)
        .map(summary),
    })),
  );
}
