import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { stopPlayback } from "../files/voicePlayback";
import { apiRequest, randomUuid } from "../core/api";
import { acquireBusy } from "../core/busy";
import { recoverKeyBackups, registerDeviceKey } from "../core/deviceKeys";
import { desktopLanPort } from "../core/lan/desktopLan";
import type { AuthSession, ChatMessage } from "../core/records";
import { SocketClient } from "../core/socket";
import {
  ChatEngine,
  type DraftPort,
  type LanPort,
  type NotificationPort,
  type UploadPort,
  type ViewPort,
} from "./chatEngine";
import { cacheMergedPage, deletedMessagesKey, setCacheSender, withoutDeleted } from "./localMessageStore";
import { emptyPageState } from "./messagePages";
import { shellCacheSender } from "./shellCache";
import {
  dismissConversationNotifications,
  notificationBody,
  notificationTitle,
  useDesktopNotifications,
} from "../chrome/desktopNotifications";
import { useHideNotificationContent, useSendWithCtrlEnter } from "../chrome/userSettings";
import { useAttachmentDrafts, type AttachmentDrafts } from "../files/useAttachmentDrafts";
import { getTransfers, subscribeTransfers } from "../files/transfers";
import { UploadManager } from "../files/uploads";
import { useProfile } from "../chrome/useProfile";
import { useMessageList, type MessageList } from "./useMessageList";
import { useShellDialogs, type ShellDialogTable } from "./shellDialogs";

setCacheSender(shellCacheSender);

/** At start: register this device's key, then recover the backups of the user's other devices. */
const registerAndRecoverKeys = () => registerDeviceKey().then(() => recoverKeyBackups());

export interface ChatControllerInputs {
  platform: unknown;
  auth: AuthSession;
  signOut: () => void;
  locked: boolean;
  isLocked: () => boolean;
  /** Replacements for the engine's services; each defaults to the program's own. */
  notifications?: NotificationPort;
  lan?: LanPort;
  uploads?: UploadPort;
  drafts?: DraftPort;
  deviceKeys?: () => Promise<unknown>;
  view?: Partial<ViewPort>;
  /** The dialogs that can be shown. */
  dialogs: ShellDialogTable;
}

/** What a draft attachment hands to the upload manager: its source. */
function sourceOf(item: unknown): unknown {
  return item && typeof item === "object" && "source" in item && "id" in item
    ? (item as { source: unknown }).source
    : item;
}

const noMessages: never[] = [];

export function useChatController(inputs: ChatControllerInputs) {
  const { auth, locked } = inputs;
  const userId = auth.user.id;
  const latest = useRef(inputs);
  latest.current = inputs;
  // The engine reaches the drafts and the upload manager through these; both are set before any action runs.
  const draftsRef = useRef<AttachmentDrafts | null>(null);
  const uploadsRef = useRef<UploadManager | null>(null);
  const draftPort = useMemo<DraftPort>(
    () => ({
      get: (c) => draftsRef.current!.get(c),
      setText: (c, text) => draftsRef.current!.setTextOf(c, text),
      setNotice: (c, notice) => draftsRef.current!.setNotice(c, notice),
      take: (c) => draftsRef.current!.take(c),
    }),
    [],
  );
  const composerInput = useRef<HTMLTextAreaElement | null>(null);
  const { hideNotificationContent, setHideNotificationContent } = useHideNotificationContent(userId);
  const { sendWithCtrlEnter, setSendWithCtrlEnter } = useSendWithCtrlEnter(userId);
  // The list hook and the notify function come after the engine; the engine reaches them through these.
  const listRef = useRef<MessageList | null>(null);
  const notifyRef = useRef<((n: Parameters<NotificationPort["notify"]>[0]) => unknown) | null>(null);
  const openRef = useRef<(conversationId: string) => void>(() => undefined);

  const [callNotice, setCallNotice] = useState("");

  const engine = useMemo(() => {
    const drafts = latest.current.drafts ?? draftPort;
    const view: ViewPort = {
      scrollToLatest: (smooth) => {
        const own = latest.current.view?.scrollToLatest;
        return own ? own(smooth) : listRef.current?.scrollToLatest(smooth);
      },
      focusMessage: (id) => {
        const own = latest.current.view?.focusMessage;
        if (own) own(id);
        else listRef.current?.focusMessage(id);
      },
      focusComposer: () => composerInput.current?.focus(),
      resetComposerHeight: () => {
        const el = composerInput.current;
        if (el) {
          el.style.height = "48px";
          el.style.overflowY = "hidden";
        }
      },
      reEditInput: () => composerInput.current?.dispatchEvent(new Event("input", { bubbles: true })),
      nextFrame: (run) => requestAnimationFrame(run),
    };
    return new ChatEngine(userId, {
      request: (path, options) => apiRequest(path, options),
      createSocket: (receive) => new SocketClient(receive),
      cacheMergedPage,
      randomUuid,
      storage: window.localStorage,
      drafts,
      documentFocused: () => document.visibilityState === "visible" && document.hasFocus(),
      isLocked: () => latest.current.isLocked(),
      notifications: latest.current.notifications ?? {
        notify: (n) => void notifyRef.current?.(n),
        title: notificationTitle,
        body: notificationBody,
      },
      lan: latest.current.lan ?? desktopLanPort,
      uploads: latest.current.uploads ?? {
        enqueue: (c, items, options) =>
          uploadsRef.current?.enqueue(
            c,
            items.map(sourceOf) as never[],
            options.quoteMessageId,
            options.voiceDurationMs,
          ),
      },
      deviceKeys: latest.current.deviceKeys ?? registerAndRecoverKeys,
      view,
      busy: acquireBusy,
    });
  }, [userId, draftPort]);

  useEffect(() => {
    engine.start();
    return () => engine.stop();
  }, [engine]);

  const deviceId = auth.deviceId;
  useEffect(() => {
    const manager = new UploadManager(latest.current.auth, (message) =>
      engine.merge(message.conversationId, [message]),
    );
    uploadsRef.current = manager;
    manager.restore();
    return () => {
      manager.dispose();
      if (uploadsRef.current === manager) uploadsRef.current = null;
    };
  }, [engine, userId, deviceId]);
  const transfers = useSyncExternalStore(subscribeTransfers, getTransfers);

  const state = useSyncExternalStore(engine.subscribe, engine.getState);
  const attachmentDrafts = useAttachmentDrafts(state.selected);
  draftsRef.current = attachmentDrafts;
  const pagesSnapshot = useSyncExternalStore(engine.pages.subscribe, engine.pages.getSnapshot);
  const active = state.conversations.find((c) => c.id === state.selected);
  const dialogs = useShellDialogs(inputs.dialogs, state.selected, active);
  const profileState = useProfile(auth, dialogs.close.settings);
  // Only a dialog on screen holds read tracking and notifications back.
  const viewActive = !locked && dialogs.shown.length === 0;
  engine.setViewActive(viewActive);

  // Deletions made in another page of the same origin apply at once.
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key === "" || e.key === deletedMessagesKey(userId)) engine.loadDeleted();
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, [engine, userId]);

  // One voice plays only while its conversation is in view.
  useEffect(() => {
    if (!viewActive) stopPlayback();
  }, [viewActive]);
  useEffect(() => () => stopPlayback(), [state.selected, locked, auth.user.id]);

  // Notifications of the conversation being looked at are dismissed.
  useEffect(() => {
    const selected = state.selected;
    if (selected === "" || selected.startsWith("request:") || !viewActive) return;
    const dismiss = () => {
      if (latest.current.locked || document.visibilityState !== "visible" || !document.hasFocus()) return;
      dismissConversationNotifications(selected).catch((error: unknown) =>
        console.warn("清理已查看会话的通知失败", error),
      );
    };
    dismiss();
    window.addEventListener("focus", dismiss);
    document.addEventListener("visibilitychange", dismiss);
    return () => {
      window.removeEventListener("focus", dismiss);
      document.removeEventListener("visibilitychange", dismiss);
    };
  }, [state.selected, viewActive]);

  // Kept by identity while nothing changed, so the views can tell a replaced list from a re-render.
  const shownMessages = useMemo(() => {
    const visible: Record<string, ChatMessage[]> = {};
    for (const [id, page] of Object.entries(pagesSnapshot.pages)) visible[id] = page.items;
    return withoutDeleted(visible, state.deletedMessages);
  }, [pagesSnapshot.pages, state.deletedMessages]);
  const selectedPage = pagesSnapshot.pages[state.selected] ?? emptyPageState;
  const entry = state.notificationEntry;
  const list = useMessageList({
    suspended: locked,
    conversationId: active?.id ?? "",
    messages: (active && shownMessages[active.id]) || noMessages,
    readSeq: String(active?.lastReadSeq ?? "0"),
    nextSeq: String(active?.nextSeq ?? "0"),
    ready: selectedPage.ready && (!entry || selectedPage.entryId === entry.id),
    entryRequestId: entry?.id ?? 0,
    hasOlder: selectedPage.hasOlder,
    hasNewer: selectedPage.hasNewer,
    pageBusy: selectedPage.loading !== undefined,
    pageError: selectedPage.error !== undefined,
    onLoadOlder: () => void engine.pages.loadOlder(),
    onLoadNewer: () => void engine.pages.loadNewer(),
    userId,
    onRead: engine.markRead,
  });
  listRef.current = list;

  const notify = useDesktopNotifications(
    "desktop",
    auth.sessionId,
    hideNotificationContent || locked,
    (conversationId) => openRef.current(conversationId),
  );
  notifyRef.current = notify;

  const openFromNotification = (conversationId: string) => {
    dialogs.closeAll();
    engine.openFromNotification(conversationId);
  };
  openRef.current = openFromNotification;

  return {
    auth,
    platform: inputs.platform,
    signOut: inputs.signOut,
    dialogs,
    callNotice,
    setCallNotice,
    callActionLabel: "语音/视频通话",
    handleCallAction: () => setCallNotice("语音/视频通话功能尚未上线，敬请期待。"),
    contactRequests: state.contactRequests,
    selected: state.selected,
    setSelected: engine.setSelected,
    unreadCounts: engine.unreadCounts(),
    visibleConversations: engine.visibleConversations(),
    active,
    activeName: active ? ((active.kind === "GROUP" ? active.group?.name : active.otherUser?.displayName) ?? "") : "",
    activeAvatarId: active
      ? active.kind === "GROUP"
        ? active.group?.avatarId
        : active.otherUser?.avatarId
      : undefined,
    activeReadSeq: String(active?.otherUser?.lastReadSeq ?? "0"),
    selectedRequest: state.selected.startsWith("request:")
      ? state.contactRequests.find((r) => `request:${r.id}` === state.selected)
      : undefined,
    respondToRequest: engine.respondToRequest,
    reload: engine.reload,
    merge: engine.merge,
    searchQuery: state.searchQuery,
    setSearchQuery: engine.setSearchQuery,
    messages: shownMessages,
    pageState: selectedPage,
    loadOlder: engine.pages.loadOlder,
    loadNewer: engine.pages.loadNewer,
    retryPage: engine.pages.retryPage,
    searchStatus: pagesSnapshot.searchStatus,
    retrySearch: engine.pages.retrySearch,
    draft: attachmentDrafts.current.text,
    setDraft: (text: string) => (inputs.drafts ?? draftPort).setText(state.selected, text),
    draftNotice: attachmentDrafts.current.notice,
    sending: state.sending,
    textSubmitting: state.textSubmitting,
    composerInput,
    send: engine.send,
    sendVoice: engine.sendVoice,
    voiceDisabled: !viewActive,
    quoteDraft: engine.quoteDraft(),
    quoteMessage: engine.quoteMessage,
    cancelQuote: engine.cancelQuote,
    locateQuote: engine.locateQuote,
    highlightedMessage: state.highlightedMessage,
    recalledDrafts: state.recalledDrafts,
    startReEdit: engine.startReEdit,
    cancelReEdit: engine.cancelReEdit,
    reEditing: state.selected in state.reEditStates,
    recall: engine.recall,
    deleteMessage: engine.deleteMessage,
    markRead: engine.markRead,
    scrollToLatest: engine.scrollToLatest,
    openFromNotification,
    messageList: list.messageList,
    messageContent: list.messageContent,
    awayFromBottom: list.awayFromBottom,
    unreadStartId: list.unreadStartId,
    showHistoryStart: list.showHistoryStart,
    visibleMessages: list.visibleMessages,
    messageBeforeVisible: list.messageBeforeVisible,
    attachmentDrafts,
    transfers,
    ...profileState,
    hideNotificationContent,
    setHideNotificationContent,
    sendWithCtrlEnter,
    setSendWithCtrlEnter,
    online: state.online,
    reconnecting: state.reconnecting,
    contactsRevision: state.contactsRevision,
  };
}

export type ChatController = ReturnType<typeof useChatController>;
