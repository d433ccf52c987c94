// A demo chat server where the page looks for it (or on `port`), with the
// conversation routes registered here so that the benches can fill group
// conversations with thousands of messages straight into the store.
import { startPageServer, type TestServer } from "../../tests/e2e/lib/web.ts";
import { conversationEnvelope } from "../../tools/test-server/src/server.ts";
import {
  registerConversationRoutes,
  seedConversations,
  type ConversationPush,
  type ConversationStore,
} from "../../tools/test-server/src/conversations.ts";

export interface SeededGroup {
  id: string;
  name: string;
  count: number;
  firstMessageId: string;
  lastMessageId: string;
}

export interface SeededServer {
  server: TestServer;
  store: ConversationStore;
  groups: SeededGroup[];
}

const words = [
  "今天",
  "会议",
  "改到",
  "下午",
  "三点",
  "文件",
  "已经",
  "上传",
  "请查收",
  "好的",
  "收到",
  "周末",
  "一起",
  "吃饭",
  "项目",
  "进度",
  "release",
  "build",
  "test",
  "ok",
];

/** Deterministic text of varied length: short replies, sentences, now and then several lines. */
function messageText(group: number, i: number): string {
  let x = (group * 7919 + i * 104729) >>> 0;
  const next = () => (x = (Math.imul(x, 1103515245) + 12345) >>> 0) % 1000;
  const n = 1 + (next() % 24);
  const parts: string[] = [];
  for (let k = 0; k < n; k++) parts.push(words[next() % words.length]);
  const line = `#${i} ${parts.join(" ")}`;
  return next() % 17 === 0 ? `${line}\n${parts.slice(0, 6).join("")}\n${parts.slice(6).join(" ")}` : line;
}

/**
 * Starts the server with the demo conversations plus one group per entry of
 * `sizes` (members: the first two demo users, alternating senders), each read
 * up to its newest message by the first demo user.
 */
export async function startSeededServer(
  sizes: Array<{ name: string; count: number }>,
  port?: number,
): Promise<SeededServer> {
  const server = await startPageServer({ conversations: false, ...(port === undefined ? {} : { port }) });
  const store = registerConversationRoutes(server.router, {
    user: (id) => server.store.user(id),
    userByAccount: (account) => server.store.userByAccount(account),
    online: (id) => server.sockets.online(id),
    push: (userId: string, event: ConversationPush) => {
      const bytes = conversationEnvelope(event);
      if (bytes) server.sockets.push(userId, bytes);
    },
    now: server.store.now,
  });
  const ids = server.users.map((u) => u.id);
  seedConversations(store, ids);
  const [a, b] = ids as [string, string];
  const groups: SeededGroup[] = [];
  sizes.forEach(({ name, count }, g) => {
    const id = store.createGroup(a, [b], name, 1 + (g % 4));
    let firstMessageId = "";
    let lastMessageId = "";
    for (let i = 1; i <= count; i++) {
      const sender = i % 3 === 0 ? a : b;
      lastMessageId = store.send(id, sender, { clientMessageId: `bench-${g}-${i}`, text: messageText(g, i) }).id;
      if (i === 1) firstMessageId = lastMessageId;
    }
    store.read(id, a, { seq: String(count) });
    groups.push({ id, name, count, firstMessageId, lastMessageId });
  });
  return { server, store, groups };
}
