import { describe, expect, it } from "vitest";
import { ConversationStore, type ConversationPush } from "./conversations";
import { HttpError } from "./httpError";
import type { FileDescriptor } from "../../../libs/wire/records.js";

const users = ["alice", "bob", "carol", "eve"].map((id, i) => ({
  id,
  displayName: id,
  avatarId: 1,
  accountNumber: `1000${i}`,
}));

// Any file id names an uploaded file called after it: a PNG image when the id starts with "photo",
// else a PDF. The list and quotes read only its name, media type and voice length.
const uploadedFile = (fileId: unknown, voiceDurationMs: number) => {
  const id = String(fileId);
  const image = id.startsWith("photo");
  return {
    id,
    filename: `${id}.${image ? "png" : "pdf"}`,
    mime: image ? "image/png" : "application/pdf",
    voiceDurationMs,
  } as FileDescriptor;
};

function setup() {
  const pushes: Array<{ userId: string; event: ConversationPush }> = [];
  const clock = { now: Date.parse("2025-01-01T00:00:00Z") };
  const store = new ConversationStore({
    user: (id) => users.find((u) => u.id === id),
    userByAccount: (n) => users.find((u) => u.accountNumber === n),
    push: (userId, event) => void pushes.push({ userId, event }),
    now: () => clock.now,
    file: (_user, _conversation, fileId, voiceDurationMs) => ({ file: uploadedFile(fileId, voiceDurationMs) }),
  });
  return { store, pushes, clock };
}

const code = (run: () => unknown) => {
  try {
    run();
  } catch (e) {
    return e instanceof HttpError ? `${e.status} ${e.code}` : String(e);
  }
  return "ok";
};

describe("messages", () => {
  it("send is idempotent per sender and client message id, and pushes once to every member", () => {
    const { store, pushes } = setup();
    const c = store.openDirect("alice", "bob");
    const a = store.send(c, "alice", { clientMessageId: "k", text: "hi" });
    const b = store.send(c, "alice", { clientMessageId: "k", text: "hi" });
    expect(b).toBe(a);
    expect(store.send(c, "bob", { clientMessageId: "k", text: "yo" }).id).not.toBe(a.id);
    expect(store.messageCount(c)).toBe(2);
    expect(pushes.filter((p) => p.event.kind === "new_message").map((p) => p.userId)).toEqual([
      "alice",
      "bob",
      "alice",
      "bob",
    ]);
  });

  it.each([
    ["non-member", "eve", { clientMessageId: "k", text: "x" }, "404 conversation_not_found"],
    ["missing client id", "alice", { text: "x" }, "400 invalid_client_message_id"],
    ["blank text", "alice", { clientMessageId: "k", text: "  " }, "400 invalid_text"],
    ["unknown quote", "alice", { clientMessageId: "k", text: "x", quoteMessageId: "nope" }, "400 quote_unavailable"],
  ])("send rejects: %s", (_n, user, body, expected) => {
    const { store } = setup();
    const c = store.openDirect("alice", "bob");
    expect(code(() => store.send(c, user, body))).toBe(expected);
  });

  it.each([
    ["a text", { text: "  two\n\tlines  " }, "text", "two lines"],
    ["a long text", { text: "😀" + "字\n".repeat(200) }, "text", "😀" + "字 ".repeat(79) + "字"],
    ["a file", { fileId: "report" }, "file", "[文件] report.pdf"],
    ["an image", { fileId: "photo" }, "image", "[图片] photo.png"],
    ["a voice message of 1,001 ms", { fileId: "v", voiceDurationMs: 1001 }, "file", "[语音] 2秒"],
  ])("a quote of %s names its kind and sums it up", (_n, quoted, kind, summary) => {
    const { store } = setup();
    const c = store.openDirect("alice", "bob");
    const m = store.send(c, "alice", { clientMessageId: "k", ...quoted });
    const reply = store.send(c, "bob", { clientMessageId: "q", text: "re", quoteMessageId: m.id });
    expect(reply.quote).toEqual({
      messageId: m.id,
      seq: m.seq,
      senderUserId: "alice",
      senderName: "alice",
      kind,
      summary,
      recalled: false,
    });
  });

  it("pages with beforeSeq, afterSeq and aroundMessageId and reports more", () => {
    const { store } = setup();
    const c = store.openDirect("alice", "bob");
    const ids = Array.from(
      { length: 120 },
      (_, i) => store.send(c, "bob", { clientMessageId: `m${i}`, text: `t${i}` }).id,
    );
    const q = (s: string) => store.messages(c, "alice", new URLSearchParams(s));
    const seqs = (r: { messages: Array<{ seq: string }> }) => r.messages.map((m) => Number(m.seq));
    expect(seqs(q("beforeSeq=121&limit=50"))).toEqual(Array.from({ length: 50 }, (_, i) => 71 + i));
    expect(q("beforeSeq=121&limit=50").hasMore).toBe(true);
    expect(q("beforeSeq=51&limit=50").hasMore).toBe(false);
    expect(seqs(q("afterSeq=100&limit=50"))).toEqual(Array.from({ length: 20 }, (_, i) => 101 + i));
    expect(q("afterSeq=100&limit=50").hasMore).toBe(false);
    expect(q("afterSeq=0&limit=500").messages.length).toBe(120);
    const around = store.messages(c, "alice", new URLSearchParams({ aroundMessageId: ids[59] }));
    expect(around.messages.some((m) => m.id === ids[59])).toBe(true);
    expect(around).toMatchObject({ hasOlder: true, hasNewer: true });
    expect(code(() => q("afterSeq=-1"))).toBe("400 invalid_after_seq");
    expect(code(() => q("aroundMessageId=zz"))).toBe("404 message_not_found");
  });

  it("sequence numbers above 2^53 stay exact", () => {
    const { store } = setup();
    const c = store.openDirect("alice", "bob", { firstSeq: 9007199254740992n });
    store.send(c, "bob", { clientMessageId: "a", text: "a" });
    const m = store.send(c, "bob", { clientMessageId: "b", text: "b" });
    expect(m.seq).toBe("9007199254740993");
    expect(
      store.messages(c, "alice", new URLSearchParams("afterSeq=9007199254740992")).messages.map((x) => x.seq),
    ).toEqual(["9007199254740993"]);
  });
});

describe("conversation list", () => {
  it.each([
    ["a text", { text: "hi there" }, false, "hi there"],
    ["a file", { fileId: "report" }, false, "[文件] report.pdf"],
    ["a voice message of 1,001 ms", { fileId: "v", voiceDurationMs: 1001 }, false, "[语音] 2秒"],
    ["a recalled file", { fileId: "report" }, true, "消息已撤回"],
  ])("names %s as the last message", (_n, body, recalled, expected) => {
    const { store } = setup();
    const c = store.openDirect("alice", "bob");
    const m = store.send(c, "alice", { clientMessageId: "k", ...body });
    if (recalled) store.recall(c, "alice", { messageId: m.id });
    const listed = store.listConversations("bob").find((x) => x.id === c);
    expect(listed?.lastMessage).toMatchObject({ id: m.id, text: expected });
  });
});

describe("recall", () => {
  it.each([
    ["own message in time", "alice", 119_999, "ok"],
    ["at two minutes", "alice", 120_000, "403 recall_window_expired"],
    ["someone else's", "bob", 0, "404 message_not_found"],
  ])("%s", (_n, user, age, expected) => {
    const { store, clock } = setup();
    const c = store.openDirect("alice", "bob");
    const m = store.send(c, "alice", { clientMessageId: "k", text: "x" });
    clock.now += age;
    expect(code(() => store.recall(c, user, { messageId: m.id }))).toBe(expected);
  });

  it("strips the content, marks quotes, pushes RECALL and is listed by recalls", () => {
    const { store, pushes } = setup();
    const c = store.openDirect("alice", "bob");
    const m = store.send(c, "alice", { clientMessageId: "k", text: "x" });
    store.send(c, "bob", { clientMessageId: "q", text: "re", quoteMessageId: m.id });
    const r = store.recall(c, "alice", { messageId: m.id });
    expect(r).toMatchObject({ text: null, quote: null });
    expect(r.recalledAt).toBeTruthy();
    expect(store.messages(c, "bob", new URLSearchParams("afterSeq=0")).messages[1].quote?.recalled).toBe(true);
    expect(pushes.filter((p) => p.event.kind === "receipt").map((p) => p.userId)).toEqual(["alice", "bob"]);
    expect(store.recalls(c, "bob", new URLSearchParams("afterSeq=0")).messages.map((x) => x.id)).toEqual([m.id]);
    expect(store.recalls(c, "bob", new URLSearchParams("afterSeq=1")).messages).toEqual([]);
  });
});

describe("read cursors", () => {
  it("moves forward only, is capped at nextSeq, and pushes a receipt naming the reader", () => {
    const { store, pushes } = setup();
    const c = store.openDirect("alice", "bob");
    for (let i = 0; i < 3; i += 1) store.send(c, "bob", { clientMessageId: `k${i}`, text: "x" });
    expect(store.read(c, "alice", { seq: "2" })).toEqual({ lastReadSeq: "2", unreadCount: 1, nextSeq: "3" });
    expect(store.read(c, "alice", { seq: "1" }).lastReadSeq).toBe("2");
    expect(store.read(c, "alice", { seq: "99" }).lastReadSeq).toBe("3");
    const receipts = pushes.filter((p) => p.event.kind === "receipt");
    expect(receipts.length).toBe(4);
    expect(receipts.every((p) => p.event.kind === "receipt" && p.event.receipt.recipientUserId === "alice")).toBe(true);
    expect(code(() => store.read(c, "alice", { seq: 5 }))).toBe("400 invalid_seq");
  });
});

describe("contact requests and groups", () => {
  it("accept opens a direct conversation; only the addressee may answer", () => {
    const { store } = setup();
    const { id } = store.createRequest("alice", { accountNumber: "10001", message: " hi " });
    expect(code(() => store.createRequest("alice", { accountNumber: "10001" }))).toBe("409 request_pending");
    expect(store.incomingRequests("bob")).toMatchObject([{ id, message: "hi", user: { id: "alice" } }]);
    expect(code(() => store.respond(id, "eve", true))).toBe("404 request_not_found");
    const { conversationId } = store.respond(id, "bob", true);
    expect(store.listConversations("alice")).toMatchObject([
      { id: conversationId, kind: "DIRECT", otherUser: { id: "bob" } },
    ]);
    expect(store.incomingRequests("bob")).toEqual([]);
  });
  it("decline answers nothing and removes the request", () => {
    const { store } = setup();
    const { id } = store.createRequest("alice", { accountNumber: "10001" });
    expect(store.respond(id, "bob", false)).toEqual({});
    expect(store.incomingRequests("bob")).toEqual([]);
  });
  it("group members and the group record", () => {
    const { store } = setup();
    const g = store.createGroup("alice", ["bob", "carol"], "G", 3);
    expect(store.members(g, "bob").map((m) => (m as { role: string }).role)).toEqual(["OWNER", "MEMBER", "MEMBER"]);
    expect(store.listConversations("carol")).toMatchObject([
      { kind: "GROUP", group: { name: "G", memberCount: 3, ownerUserId: "alice" } },
    ]);
    expect(code(() => store.members(g, "eve"))).toBe("404 conversation_not_found");
  });
});
