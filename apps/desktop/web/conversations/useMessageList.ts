import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import type { ChatMessage } from "../core/records";
import { firstUnreadId, openingWindow, type ScrollAnchor } from "./messageListGeometry";
import { MessageListSession, type HiddenRows, type MessageListInputs } from "./messageListSession";
import { RenderedWindow } from "./renderedWindow";

export interface MessageList {
  messageList: RefObject<HTMLDivElement | null>;
  messageContent: RefObject<HTMLDivElement | null>;
  awayFromBottom: boolean;
  unreadStartId: string | undefined;
  showHistoryStart: boolean;
  focusMessage: (messageId: string) => void;
  scrollToLatest: (smooth?: boolean) => void;
  /** The run of `messages` that the panel renders. */
  visibleMessages: ChatMessage[];
  /** The held message just above the first rendered one, for its separators. */
  messageBeforeVisible: ChatMessage | null;
}

/**
 * The scrolling message list of the open conversation. The hook works out the
 * rendered window of rows while rendering and runs one `MessageListSession`
 * per opening (conversation, user and entry request) over the list's
 * elements; the session does the positioning, anchoring, paging and read
 * tracking.
 */
export function useMessageList(inputs: MessageListInputs): MessageList {
  const messageList = useRef<HTMLDivElement | null>(null);
  const messageContent = useRef<HTMLDivElement | null>(null);
  const [awayFromBottom, setAwayFromBottom] = useState(false);
  const [unreadStartId, setUnreadStartId] = useState<string | undefined>(undefined);
  const [showHistoryStart, setShowHistoryStart] = useState(false);
  const latest = useRef(inputs);
  latest.current = inputs;
  const saved = useRef(new Map<string, ScrollAnchor>());
  const session = useRef<MessageListSession | null>(null);

  const { conversationId, userId, suspended = false } = inputs;
  const entryRequestId = inputs.entryRequestId ?? 0;

  // The rendered window. It is worked out while rendering, so that the rows
  // shown always match the messages held; the session moves it.
  const windowKey = `${conversationId}\n${userId}\n${entryRequestId}`;
  const windowState = useRef<RenderedWindow | null>(null);
  const [, setWindowVersion] = useState(0);
  let ws = windowState.current;
  if (!ws || ws.key !== windowKey) {
    const entry = entryRequestId === 0 ? { read: inputs.readSeq, next: inputs.nextSeq } : null;
    ws = windowState.current = new RenderedWindow(windowKey, entry, () => setWindowVersion((v) => v + 1));
  }
  const all = inputs.messages;
  const opening = ws;
  const { start: windowStart, end: windowEnd } = opening.slice(all, () => {
    const entry = opening.entry ?? { read: inputs.readSeq, next: inputs.nextSeq };
    const savedAnchor = entryRequestId === 0 ? (saved.current.get(conversationId) ?? null) : null;
    return openingWindow(all, savedAnchor, firstUnreadId(all, userId, entry.read, entry.next));
  });
  const visibleMessages = useMemo(
    () => (windowStart === 0 && windowEnd === all.length ? all : all.slice(windowStart, windowEnd)),
    [all, windowStart, windowEnd],
  );
  const messageBeforeVisible = windowStart > 0 ? (all[windowStart - 1] ?? null) : null;
  const hidden = useRef<HiddenRows>({ above: false, below: false });
  const heldCount = all.length;
  useLayoutEffect(() => {
    windowState.current?.commit();
    hidden.current = { above: windowStart > 0, below: windowEnd < heldCount };
  });

  useLayoutEffect(() => {
    const list = messageList.current;
    const content = messageContent.current;
    if (suspended || !list || !content || conversationId === "") return undefined;
    const own = new MessageListSession(list, content, conversationId, entryRequestId !== 0, {
      inputs: () => latest.current,
      window: () => {
        const w = windowState.current;
        return w && w.key === windowKey ? w : null;
      },
      hidden: () => hidden.current,
      saved: saved.current,
      setAwayFromBottom,
      setUnreadStartId,
      setShowHistoryStart,
    });
    session.current = own;
    own.start();
    return () => {
      own.dispose();
      session.current = null;
    };
  }, [conversationId, userId, entryRequestId, suspended, windowKey]);

  // Any change of the rows or the page flags asks for one layout pass.
  const { readSeq, ready, hasOlder, hasNewer, pageBusy, pageError } = inputs;
  useEffect(() => {
    session.current?.schedule();
  }, [visibleMessages, readSeq, ready, hasOlder, hasNewer, pageBusy, pageError]);

  const focusMessage = useCallback((id: string) => session.current?.focus(id), []);
  const scrollToLatest = useCallback((smooth = false) => session.current?.scrollToLatest(smooth), []);

  return {
    messageList,
    messageContent,
    awayFromBottom,
    unreadStartId,
    showHistoryStart,
    focusMessage,
    scrollToLatest,
    visibleMessages,
    messageBeforeVisible,
  };
}
