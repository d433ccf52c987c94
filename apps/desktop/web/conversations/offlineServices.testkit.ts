// Chat services with nothing behind them but `request`: a socket that never
// connects, storage that keeps nothing and empty drafts. For driving the chat
// engine outside the app (tests, benches).
import type { ChatServices } from "./chatEngine";

export function offlineChatServices(request: ChatServices["request"], over: Partial<ChatServices> = {}): ChatServices {
  return {
    request,
    createSocket: () => ({ start: () => undefined, stop: () => undefined }),
    cacheMergedPage: async () => null,
    randomUuid: () => crypto.randomUUID(),
    storage: { getItem: () => null, setItem: () => undefined },
    drafts: {
      get: () => ({ text: "", attachments: [], checking: 0 }),
      setText: () => undefined,
      setNotice: () => undefined,
      take: () => ({ text: "", attachments: [] }),
    },
    ...over,
  };
}
