import { describe, expect, it } from "vitest";
import { registerContactRoutes } from "./contacts";
import { ConversationStore, registerConversationRoutes, type ConversationPush } from "./conversations";
import type { UserRecord } from "../../../libs/wire/records.js";
import { MAX_GROUP_MEMBERS, registerGroupRoutes } from "./groups";
import { fromBinary } from "@bufbuild/protobuf";
import { EnvelopeSchema } from "./generated/velmio/v1/envelope_pb.js";
import { conversationEnvelope, Router, type CoreRequest } from "./server";

function setup(count = 4) {
  const users: UserRecord[] = Array.from({ length: count }, (_, i) => ({
    id: `u${i}`,
    displayName: `user ${i}`,
    avatarId: 1,
    accountNumber: String(10000 + i),
  }));
  const pushes: Array<{ userId: string; event: ConversationPush }> = [];
  const ctx = {
    user: (id: string) => users.find((u) => u.id === id),
    userByAccount: (n: string) => users.find((u) => u.accountNumber === n),
    online: (id: string) => id === "u1",
    push: (userId: string, event: ConversationPush) => void pushes.push({ userId, event }),
    updateProfile: (id: string, displayName: string, avatarId: number) => {
      const u = users.find((x) => x.id === id);
      if (u) Object.assign(u, { displayName, avatarId });
      return u && { ...u };
    },
  };
  const router = new Router();
  const store = registerConversationRoutes(router, ctx, new ConversationStore(ctx));
  registerContactRoutes(router, ctx, store);
  registerGroupRoutes(router, store);
  const call = async (userId: string, method: string, url: string, body?: unknown) => {
    const parsed = new URL(url, "http://x");
    const found = router.match(method, parsed.pathname);
    if (!found || found === "bad_path") throw new Error(`no route ${method} ${url}`);
    const reply = await found.handler({
      userId,
      params: found.params,
      query: parsed.searchParams,
      body: body ?? null,
    } as CoreRequest);
    return { status: reply.status, body: reply.body as Record<string, unknown> };
  };
  const pushedTo = (kind: string) =>
    pushes
      .filter((p) => p.event.kind === kind)
      .map((p) => p.userId)
      .sort();
  return { users, store, pushes, call, pushedTo };
}

/** u0 with contacts u1, u2 and u3, and a group of u0 (owner), u1 and u2. */
async function withGroup() {
  const s = setup();
  for (const id of ["u1", "u2", "u3"]) s.store.addContact("u0", id);
  const created = await s.call("u0", "POST", "/conversations/groups", {
    name: " 周末 ",
    avatarId: 3,
    memberUserIds: ["u1", "u2", "u1"],
  });
  expect(created.status).toBe(200);
  s.pushes.length = 0;
  const id = String(created.body.id);
  const members = async (as = "u0") => {
    const r = await s.call(as, "GET", `/conversations/${id}/members`);
    return (r.body.members as Array<{ id: string; role: string }>).map((m) => `${m.id}:${m.role}`).sort();
  };
  return { ...s, id, members };
}

describe("profile, lookup and contacts", () => {
  it("a profile change answers the new record and tells everyone who shares a conversation", async () => {
    const s = setup();
    s.store.addContact("u0", "u1");
    s.store.createGroup("u2", ["u0"], "g");
    const r = await s.call("u0", "PUT", "/auth/profile", { displayName: "  新名字 ", avatarId: 7 });
    expect(r).toEqual({ status: 200, body: { id: "u0", displayName: "新名字", avatarId: 7, accountNumber: "10000" } });
    expect(s.pushedTo("profile_updated")).toEqual(["u0", "u1", "u2"]);
    const pushed = s.pushes.find((p) => p.event.kind === "profile_updated")!.event;
    const envelope = fromBinary(EnvelopeSchema, conversationEnvelope(pushed));
    expect(envelope.body.case).toBe("profileUpdated");
    expect(envelope.body.value).toMatchObject({ userId: "u0", displayName: "新名字", avatarId: 7 });
  });

  it.each([
    [{ displayName: "   ", avatarId: 1 }, "invalid_display_name"],
    [{ displayName: "x".repeat(81), avatarId: 1 }, "invalid_display_name"],
    [{ displayName: "ok", avatarId: 32 }, "invalid_avatar_id"],
    [{ displayName: "ok", avatarId: 1.5 }, "invalid_avatar_id"],
    [{ displayName: "ok" }, "invalid_avatar_id"],
  ])("a bad profile %j is refused with %s and changes nothing", async (body, code) => {
    const s = setup();
    expect(await s.call("u0", "PUT", "/auth/profile", body)).toEqual({ status: 400, body: { error: code } });
    expect(s.users[0].displayName).toBe("user 0");
  });

  it("lookup reports whether the user is a contact and whether a request is waiting", async () => {
    const s = setup();
    s.store.addContact("u0", "u1");
    await s.call("u0", "POST", "/contact-requests", { accountNumber: "10002", message: "" });
    const look = async (n: string) =>
      (await s.call("u0", "GET", `/users/lookup?number=${n}`)).body.user as Record<string, unknown>;
    expect(await look("10001")).toMatchObject({ id: "u1", online: true, isContact: true, pendingRequest: false });
    expect(await look("10002")).toMatchObject({ id: "u2", isContact: false, pendingRequest: true });
    expect(await look("10003")).toMatchObject({ id: "u3", isContact: false, pendingRequest: false });
    expect((await s.call("u0", "GET", "/users/lookup?number=99999")).status).toBe(404);
    expect((await s.call("u0", "GET", "/users/lookup?number=12")).body).toEqual({ error: "invalid_account_number" });
    expect((await s.call("u0", "GET", "/users/lookup?number=1000a")).status).toBe(400);
  });

  it("lists the user's own contacts with their presence, and nobody else's", async () => {
    const s = setup();
    s.store.addContact("u0", "u1");
    s.store.addContact("u2", "u3");
    const r = await s.call("u0", "GET", "/contacts");
    expect(r.body.contacts).toEqual([
      { id: "u1", displayName: "user 1", avatarId: 1, accountNumber: "10001", online: true },
    ]);
    expect((await s.call("", "GET", "/contacts")).status).toBe(401);
  });
});

describe("group create", () => {
  it("creates the group with the trimmed name, the creator as owner and each member once, and tells the members", async () => {
    const g = await withGroup();
    expect(await g.members()).toEqual(["u0:OWNER", "u1:MEMBER", "u2:MEMBER"]);
    const list = (await g.call("u1", "GET", "/conversations")).body.conversations as Array<{ group?: unknown }>;
    expect(list.map((c) => c.group)).toContainEqual({ name: "周末", avatarId: 3, ownerUserId: "u0", memberCount: 3 });
  });

  it.each([
    [{ name: " ", avatarId: 1, memberUserIds: ["u1"] }, 400, "invalid_group_name"],
    [{ name: "x".repeat(41), avatarId: 1, memberUserIds: ["u1"] }, 400, "invalid_group_name"],
    [{ name: "g", avatarId: 10, memberUserIds: ["u1"] }, 400, "invalid_avatar_id"],
    [{ name: "g", avatarId: 1, memberUserIds: [] }, 400, "invalid_user_ids"],
    [{ name: "g", avatarId: 1, memberUserIds: [7] }, 400, "invalid_user_ids"],
    [{ name: "g", avatarId: 1, memberUserIds: ["u3"] }, 403, "contact_required"],
    [{ name: "g", avatarId: 1, memberUserIds: ["u0"] }, 403, "contact_required"],
  ])("refuses %j", async (body, status, code) => {
    const s = setup();
    s.store.addContact("u0", "u1");
    expect(await s.call("u0", "POST", "/conversations/groups", body)).toEqual({ status, body: { error: code } });
  });

  it("takes 4,999 members besides the creator and refuses 5,000", async () => {
    const s = setup(MAX_GROUP_MEMBERS + 1);
    const others = s.users.slice(1).map((u) => u.id);
    for (const id of others) s.store.addContact("u0", id);
    const over = await s.call("u0", "POST", "/conversations/groups", { name: "g", avatarId: 1, memberUserIds: others });
    expect(over.body).toEqual({ error: "group_full" });
    const ok = await s.call("u0", "POST", "/conversations/groups", {
      name: "g",
      avatarId: 1,
      memberUserIds: others.slice(1),
    });
    expect(ok.status).toBe(200);
  });
});

describe("group changes", () => {
  it("adds contacts once, skipping members, and refuses non-contacts and non-members", async () => {
    const g = await withGroup();
    g.store.addContact("u1", "u3");
    expect((await g.call("u1", "POST", `/conversations/${g.id}/members`, { userIds: ["u3", "u2"] })).status).toBe(200);
    expect(await g.members()).toEqual(["u0:OWNER", "u1:MEMBER", "u2:MEMBER", "u3:MEMBER"]);
    // Members meet a group change at their next list poll: nothing is pushed.
    expect(g.pushes).toEqual([]);
    expect((await g.call("u2", "POST", `/conversations/${g.id}/members`, { userIds: ["u0x"] })).body).toEqual({
      error: "contact_required",
    });
    expect((await g.call("u3", "POST", `/conversations/nope/members`, { userIds: ["u0"] })).body).toEqual({
      error: "group_member_required",
    });
  });

  it("lets only the owner rename, remove and transfer; the transfer flips the roles", async () => {
    const g = await withGroup();
    const owned = [
      ["PATCH", `/conversations/${g.id}/group`, { name: "新群名", avatarId: 2 }],
      ["DELETE", `/conversations/${g.id}/members/u2`, undefined],
      ["POST", `/conversations/${g.id}/owner`, { userId: "u1" }],
    ] as const;
    for (const [method, path, body] of owned)
      expect((await g.call("u1", method, path, body)).body).toEqual({ error: "group_owner_required" });
    for (const [method, path, body] of owned) expect((await g.call("u0", method, path, body)).status).toBe(200);
    expect(await g.members()).toEqual(["u0:MEMBER", "u1:OWNER"]);
    const group = ((await g.call("u0", "GET", "/conversations")).body.conversations as Array<{ group?: unknown }>)[0]
      .group;
    expect(group).toEqual({ name: "新群名", avatarId: 2, ownerUserId: "u1", memberCount: 2 });
    // Nothing is pushed; the removed member no longer sees the group.
    expect(g.pushes).toEqual([]);
    expect((await g.call("u2", "GET", `/conversations/${g.id}/members`)).status).toBe(404);
  });

  it.each([
    ["DELETE", "/members/u0", undefined, "owner_cannot_be_removed"],
    ["DELETE", "/members/u3", undefined, "member_not_found"],
    ["POST", "/owner", { userId: "u3" }, "member_not_found"],
    ["POST", "/owner", { userId: "u0" }, "member_not_found"],
    ["POST", "/leave", undefined, "owner_cannot_leave"],
  ])("the owner's %s %s is refused", async (method, suffix, body, code) => {
    const g = await withGroup();
    expect((await g.call("u0", method, `/conversations/${g.id}${suffix}`, body)).body).toEqual({ error: code });
  });

  it("a member leaves, and a dissolved group is gone for everyone", async () => {
    const g = await withGroup();
    expect((await g.call("u2", "POST", `/conversations/${g.id}/leave`)).status).toBe(200);
    expect(await g.members()).toEqual(["u0:OWNER", "u1:MEMBER"]);
    expect((await g.call("u1", "DELETE", `/conversations/${g.id}`)).body).toEqual({ error: "group_owner_required" });
    g.pushes.length = 0;
    expect((await g.call("u0", "DELETE", `/conversations/${g.id}`)).status).toBe(200);
    expect(g.pushes).toEqual([]);
    for (const u of ["u0", "u1"]) expect((await g.call(u, "GET", "/conversations")).body.conversations).toEqual([]);
  });

  it("group operations on a direct conversation are refused", async () => {
    const s = setup();
    s.store.addContact("u0", "u1");
    const direct = s.store.openDirect("u0", "u1");
    expect((await s.call("u0", "DELETE", `/conversations/${direct}`)).body).toEqual({ error: "not_a_group" });
    expect((await s.call("u0", "POST", `/conversations/${direct}/leave`)).body).toEqual({ error: "not_a_group" });
  });
});
