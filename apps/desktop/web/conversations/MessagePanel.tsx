import { ArrowDown, ChevronLeft } from "lucide-react";
import type { VoiceRecording } from "../files/voiceRecorder";
import {
  useEffect,
  useMemo,
  useRef,
  useState,
  type FocusEvent,
  type KeyboardEvent,
  type MouseEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { ContactDetailsDialog } from "../chrome/ContactDetailsDialog";
import { GroupAvatar, GroupIcon, userAvatarSrc } from "../chrome/GroupAvatar";
import type { AuthSession, ChatMessage, ContactRequest, Conversation, MessageQuote } from "../core/records";
import { Button, FaultBoundary, MessageMenu, type MessageAction } from "../core/ui";
import type { AttachmentHandle } from "../files/FileAttachment";
import { fileMessageItems, transferRowItems } from "../files/fileMenuItems";
import { getTransfers, type TransferRecord } from "../files/transfers";
import { UploadRows } from "../files/UploadRows";
import { copyTextToClipboard } from "../files/shellFiles";
import { Composer, type ComposerDrafts } from "./Composer";
import { MessageBubble } from "./MessageBubble";
import { MessageRow, RowFault, type MessageRowProps } from "./MessageRow";
import { latestButtonLabel } from "./messageTexts";
import { messageMenuItems } from "./messageMenuItems";
import { isMenuKey, menuPoint, rowOf, rowToFocus } from "./messageRowKeys";
import { errorText } from "../core/errorText";
import type { MessagePageState } from "./messagePages";
import type { DialogOpeners } from "./shellDialogs";
import { useGroupMembers, type GroupMember } from "./useGroupMembers";

interface PanelProfile {
  displayName: string;
  avatarId: number;
}

export interface MessagePanelProps {
  auth: AuthSession;
  profile: PanelProfile;
  selected: string;
  setSelected: (selected: string) => void;
  active: Conversation | undefined;
  activeName: string | undefined;
  activeAvatarId: number | undefined;
  activeReadSeq: string;
  selectedRequest: ContactRequest | undefined;
  messages: Record<string, ChatMessage[]>;
  /** The run of the conversation's messages to render (all of them when absent). */
  visibleMessages?: ChatMessage[];
  /** The held message just above the first rendered one. */
  messageBeforeVisible?: ChatMessage | null;
  pageState: MessagePageState;
  retryPage: () => void;
  unreadCounts: Record<string, number>;
  online: boolean;
  sending: ReadonlySet<string>;
  textSubmitting: ReadonlySet<string>;
  messageList: RefObject<HTMLDivElement | null>;
  messageContent: RefObject<HTMLDivElement | null>;
  awayFromBottom: boolean;
  unreadStartId: string | undefined;
  showHistoryStart: boolean;
  scrollToLatest: (smooth?: boolean) => unknown;
  highlightedMessage: string;
  recalledDrafts: Record<string, string>;
  reEditing: boolean;
  quoteDraft: MessageQuote | null | undefined;
  attachmentDrafts: ComposerDrafts;
  composerInput: RefObject<HTMLTextAreaElement | null>;
  sendWithCtrlEnter: boolean;
  send: (event?: { preventDefault(): void }) => unknown;
  voiceDisabled?: boolean;
  sendVoice?: (recording: VoiceRecording) => unknown;
  callActionLabel?: string;
  handleCallAction?: () => unknown;
  cancelReEdit: () => void;
  cancelQuote: () => void;
  quoteMessage: (message: ChatMessage, senderName: string) => void;
  recall: (message: ChatMessage) => unknown;
  deleteMessage: (message: ChatMessage) => unknown;
  startReEdit: (message: ChatMessage) => void;
  locateQuote: (quote: MessageQuote) => unknown;
  respondToRequest: (requestId: string, accept: boolean) => Promise<unknown>;
  groupInfoOpen: boolean;
  /** Openers of the header's dialogs (group info, contact details); without one the name is plain text. */
  openDialog?: DialogOpeners;
  /** Opens a group member's details; without it the panel shows them itself. */
  onOpenMemberDetails?: (userId: string) => void;
  /** Copies a text to the system clipboard; the shell's clipboard by default. */
  copyText?: (text: string) => unknown;
  /** Every upload and download in progress. */
  transfers?: readonly TransferRecord[];
  className?: string;
}

/** What a row's controls do, the same functions for every row and every render. */
type RowActions = Pick<
  MessageRowProps,
  "onOpenSenderDetails" | "onReEdit" | "onOpenMenu" | "onAttachmentStateChange" | "attachmentRef" | "onLocateQuote"
>;

interface OpenMenu {
  menuId: number;
  x: number;
  y: number;
  hasFile: boolean;
  getActions: () => MessageAction[];
}

const noRows: ChatMessage[] = [];
const noTransfers: readonly TransferRecord[] = [];

/** A line above or below the messages that says how their loading goes. */
function HistoryStatus({ children }: { children: ReactNode }) {
  return (
    <div className="message-history-status" role="status">
      {children}
    </div>
  );
}

function EmptyChat({ contactName }: { contactName?: string }) {
  return (
    <div className="empty-chat">
      <img className="empty-chat-logo" src="/favicon.ico" alt="" draggable={false} />
      <span className="empty-chat-kicker">VELMIO</span>
      <h1>{contactName ?? "Velmio"}</h1>
      <p>{contactName ? "发送一条消息，开始你们的对话。" : "选择联系人，开始安全、顺畅地交流。"}</p>
    </div>
  );
}

function NoSelection() {
  return (
    <div className="empty-chat">
      <img className="empty-chat-logo" src="/favicon.ico" alt="" draggable={false} />
      <span className="empty-chat-kicker">VELMIO</span>
      <h1>言舟</h1>
      <p>选择一位联系人开始聊天</p>
    </div>
  );
}

function BackButton({ onBack }: { onBack: () => void }) {
  return (
    <Button variant="ghost" className="ui-icon-button mobile-back" aria-label="返回会话列表" onClick={onBack}>
      <ChevronLeft size={22} />
    </Button>
  );
}

function RequestView({
  request,
  onBack,
  respond,
}: {
  request: ContactRequest;
  onBack: () => void;
  respond: (accept: boolean) => Promise<void>;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const answer = async (accept: boolean) => {
    if (busy) return;
    setBusy(true);
    setError("");
    try {
      await respond(accept);
    } catch (e) {
      setError(errorText(e, "操作失败，请重试"));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <header className="conversation-header">
        <BackButton onBack={onBack} />
        <h1 className="conversation-header-name">
          {request.user.displayName}
          <small>
            <span className="account-number-prefix" aria-hidden="true">
              #
            </span>
            <span className="selectable-text">{request.user.accountNumber}</span>
          </small>
        </h1>
      </header>
      <div className="message-list request-message-list">
        <article className="theirs">
          <img className="message-avatar" src={userAvatarSrc(request.user.avatarId)} alt="" draggable={false} />
          <div className="message-bubble request-bubble">
            <div className="request-title">请求加你为好友</div>
            {request.message ? <p className="request-message-text selectable-text">{request.message}</p> : null}
          </div>
        </article>
        <div className="request-actions">
          <Button variant="primary" className="request-accept" disabled={busy} onClick={() => void answer(true)}>
            同意
          </Button>
          <Button variant="danger" className="request-decline" disabled={busy} onClick={() => void answer(false)}>
            拒绝
          </Button>
        </div>
        {error ? (
          <p className="request-error" role="alert">
            {error}
          </p>
        ) : null}
        <p className="request-hint">同意后你们将成为好友，并自动打开对话。</p>
      </div>
    </>
  );
}

export function MessagePanel(props: MessagePanelProps) {
  const { auth, profile, selected, active, activeName, activeReadSeq, pageState, online } = props;
  const { groupInfo: openGroupInfo, contactDetails: openContactDetails } = props.openDialog ?? {};
  // A group member's details open over the panel, for the conversation they were opened in.
  const [memberDetails, setMemberDetails] = useState<{ conversationId: string; userId: string } | null>(null);
  const openMemberDetails =
    props.onOpenMemberDetails ??
    ((memberId: string) => active && setMemberDetails({ conversationId: active.id, userId: memberId }));
  const userId = auth.user.id;
  const group = active?.kind === "GROUP";
  const members = useGroupMembers(active, online, props.groupInfoOpen);
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  const [, setTick] = useState(0);
  const nextMenuId = useRef(0);
  const held = (active && props.messages[active.id]) || noRows;
  const list = (active && props.visibleMessages) || held;
  const submitting = props.textSubmitting.has(selected);
  const copyText = props.copyText ?? copyTextToClipboard;
  const transfers = props.transfers ?? noTransfers;
  // The handles of the mounted attachment views, by message id.
  const handles = useRef(new Map<string, AttachmentHandle>());
  const refreshMenu = () => setTick((t) => t + 1);
  // The row that last had the focus: the arrow keys enter the list there again.
  const lastRow = useRef<HTMLElement | null>(null);
  // The rows' actions call through to this render's handlers.
  const rowHandlers = useRef<RowActions | null>(null);
  const rowActions = useMemo<RowActions>(
    () => ({
      onOpenSenderDetails: (id) => rowHandlers.current?.onOpenSenderDetails(id),
      onReEdit: (m) => rowHandlers.current?.onReEdit(m),
      onOpenMenu: (m, x, y, hasFile) => rowHandlers.current?.onOpenMenu(m, x, y, hasFile),
      onAttachmentStateChange: () => rowHandlers.current?.onAttachmentStateChange(),
      attachmentRef: (id, handle) => rowHandlers.current?.attachmentRef(id, handle),
      onLocateQuote: (quote) => rowHandlers.current?.onLocateQuote(quote),
    }),
    [],
  );

  // A menu belongs to the conversation and the list it was opened on; member details to the
  // conversation only, so coming back to it does not bring them back.
  useEffect(() => setMenu(null), [selected, held]);
  useEffect(() => setMemberDetails(null), [selected]);
  // A menu's items follow the transfers it acts on.
  useEffect(() => {
    if (menu && menu.getActions().length === 0) setMenu(null);
  }, [transfers, menu]);
  useEffect(() => {
    if (!menu) return undefined;
    const timer = setInterval(() => setTick((t) => t + 1), 1_000);
    return () => clearInterval(timer);
  }, [menu]);

  const openMenu = (x: number, y: number, hasFile: boolean, getActions: () => MessageAction[]) => {
    if (getActions().length === 0) {
      setMenu(null);
      return;
    }
    nextMenuId.current += 1;
    setMenu({ menuId: nextMenuId.current, x, y, hasFile, getActions });
  };

  if (!active) {
    return (
      <section className={props.className ? `message-panel ${props.className}` : "message-panel"}>
        {props.selectedRequest ? (
          <RequestView
            request={props.selectedRequest}
            onBack={() => props.setSelected("")}
            respond={async (accept) => {
              await props.respondToRequest(props.selectedRequest!.id, accept);
            }}
          />
        ) : (
          <NoSelection />
        )}
      </section>
    );
  }

  const member = (id: string): GroupMember | undefined => members?.get(id);
  const memberDetailsUser =
    memberDetails && memberDetails.conversationId === active?.id
      ? memberDetails.userId === userId
        ? { ...auth.user, ...profile }
        : member(memberDetails.userId)
      : undefined;
  const nameOf = (m: ChatMessage): string => {
    if (m.senderUserId === userId) return profile.displayName;
    if (group) return member(m.senderUserId)?.displayName ?? "未知用户";
    return activeName || "未知用户";
  };
  const avatarOf = (m: ChatMessage): number | undefined => {
    if (m.senderUserId === userId) return profile.avatarId;
    if (group) return member(m.senderUserId)?.avatarId;
    return props.activeAvatarId;
  };
  const ctxFor = (m: ChatMessage) => ({
    userId,
    online,
    submitting,
    senderName: nameOf(m),
    copyText,
    quoteMessage: props.quoteMessage,
    recall: props.recall,
    deleteMessage: props.deleteMessage,
    fileItems: (message: ChatMessage) =>
      message.file ? fileMessageItems(message.file, () => handles.current.get(message.id)) : [],
  });

  const messageItems = (m: ChatMessage) => () => messageMenuItems(m, ctxFor(m));
  const transferItems = (id: string) => () => transferRowItems(getTransfers().find((r) => r.id === id));

  rowHandlers.current = {
    onOpenSenderDetails: (id) => openMemberDetails(id),
    onReEdit: props.startReEdit,
    onOpenMenu: (m, x, y, hasFile) => openMenu(x, y, hasFile, messageItems(m)),
    onAttachmentStateChange: refreshMenu,
    attachmentRef: (id, handle) => {
      if (handle) handles.current.set(id, handle);
      else handles.current.delete(id);
    },
    onLocateQuote: props.locateQuote,
  };

  /** Opens the menu of a row that has the focus, as a right click on its bubble would. */
  const openRowMenu = (row: HTMLElement) => {
    const { x, y } = menuPoint(row);
    const transferId = row.dataset.transferId;
    if (transferId !== undefined) return openMenu(x, y, true, transferItems(transferId));
    const m = list.find((item) => item.id === row.dataset.messageId);
    if (m) openMenu(x, y, Boolean(m.file) && !m.recalledAt, messageItems(m));
  };
  const onListKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const listElement = e.currentTarget;
    const row = rowOf(e.target, listElement);
    // Controls inside a row keep their own keys.
    if (!row && e.target !== listElement) return;
    if (row && isMenuKey(e)) {
      e.preventDefault();
      openRowMenu(row);
      return;
    }
    if (e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
    const next = rowToFocus(listElement, row, e.key, lastRow.current);
    if (next) {
      e.preventDefault();
      next.focus();
    }
  };
  // A context menu asked for from the keyboard arrives at the focused row itself.
  const onListContextMenu = (e: MouseEvent<HTMLDivElement>) => {
    const row = rowOf(e.target, e.currentTarget);
    if (!row || row !== document.activeElement || e.isDefaultPrevented()) return;
    e.preventDefault();
    openRowMenu(row);
  };
  const onListFocus = (e: FocusEvent<HTMLDivElement>) => {
    const row = rowOf(e.target, e.currentTarget);
    if (row) lastRow.current = row;
  };

  const onlineCount = members ? [...members.values()].filter((m) => m.online).length : undefined;
  const memberCount = active.group?.memberCount ?? 0;
  const unread = props.unreadCounts[active.id] ?? 0;
  const showLatest = props.awayFromBottom || pageState.hasNewer;
  const name = activeName ?? "";

  return (
    <section
      className={props.className ? `message-panel ${props.className}` : "message-panel"}
      data-conversation-id={active.id}
    >
      <header className="conversation-header">
        <BackButton onBack={() => props.setSelected("")} />
        <h1 className="conversation-header-name">
          {group && openGroupInfo ? (
            <Button
              variant="ghost"
              className="conversation-contact-name conversation-group-info"
              aria-label={`查看${name}的群信息`}
              title="查看群信息"
              onClick={openGroupInfo}
            >
              <GroupAvatar avatarId={active.group?.avatarId ?? 1} className="conversation-header-avatar" />
              {name}
            </Button>
          ) : group ? (
            <>
              <GroupAvatar avatarId={active.group?.avatarId ?? 1} className="conversation-header-avatar" />
              <span className="conversation-contact-label">{name}</span>
            </>
          ) : (
            <>
              <i
                className={
                  active.otherUser?.online ? "conversation-presence-dot online" : "conversation-presence-dot offline"
                }
                role="img"
                aria-label={active.otherUser?.online ? "在线" : "离线"}
              />
              {active.kind === "DIRECT" && active.otherUser && openContactDetails ? (
                <Button
                  variant="ghost"
                  className="conversation-contact-name"
                  aria-label={`查看${name}的用户详情`}
                  title="查看用户详情"
                  onClick={openContactDetails}
                >
                  {name}
                </Button>
              ) : (
                <span className="conversation-contact-label">{name}</span>
              )}
            </>
          )}
          {group ? (
            <span
              className="conversation-member-count"
              title="在线人数/总人数"
              aria-label={`在线人数 ${onlineCount ?? "加载中"}，总人数 ${memberCount}`}
            >
              <GroupIcon size={11} />
              {onlineCount ?? "—"}/{memberCount}
            </span>
          ) : (
            <small>
              <span className="account-number-prefix" aria-hidden="true">
                #
              </span>
              <span className="selectable-text">{active.otherUser?.accountNumber}</span>
            </small>
          )}
        </h1>
      </header>
      <div className="message-viewport">
        <div
          className="message-list"
          ref={props.messageList}
          tabIndex={0}
          aria-label="聊天消息"
          aria-keyshortcuts="Shift+F10"
          onKeyDown={onListKeyDown}
          onContextMenu={onListContextMenu}
          onFocus={onListFocus}
        >
          <div className="message-content" ref={props.messageContent}>
            <div className="message-history-header">
              {pageState.loading === "older" ? <HistoryStatus>正在加载更早消息</HistoryStatus> : null}
              {pageState.loading === "initial" ? <HistoryStatus>正在加载消息</HistoryStatus> : null}
              {pageState.error && pageState.error !== "newer" ? (
                <Button variant="ghost" className="message-history-status" onClick={props.retryPage}>
                  {pageState.error === "older" ? "加载更早消息失败，点击重试" : "加载消息失败，点击重试"}
                </Button>
              ) : null}
              {props.showHistoryStart && pageState.ready && !pageState.hasOlder && pageState.items.length > 0 ? (
                <HistoryStatus>没有更早消息了</HistoryStatus>
              ) : null}
            </div>
            {pageState.ready && held.length === 0 && !transfers.some((t) => t.conversationId === active.id) ? (
              <EmptyChat contactName={name !== "" ? name : undefined} />
            ) : null}
            {list.map((m, index) => {
              const own = m.senderUserId === userId;
              return (
                <FaultBoundary key={m.id} fallback={() => <RowFault message={m} />}>
                  <MessageRow
                    message={m}
                    previous={index > 0 ? list[index - 1] : (props.messageBeforeVisible ?? null)}
                    auth={auth}
                    own={own}
                    group={group}
                    groupOwnerId={active.group?.ownerUserId}
                    senderName={nameOf(m)}
                    senderAvatarId={avatarOf(m)}
                    hasSenderDetails={Boolean(own ? auth.user : member(m.senderUserId))}
                    unreadStartId={props.unreadStartId}
                    highlighted={props.highlightedMessage === m.id}
                    otherReadSeq={activeReadSeq}
                    canReEdit={own && m.id in props.recalledDrafts}
                    reEditDisabled={submitting}
                    {...rowActions}
                  />
                </FaultBoundary>
              );
            })}
            {pageState.loading === "newer" ? <HistoryStatus>正在加载更新消息</HistoryStatus> : null}
            {pageState.error === "newer" ? (
              <Button variant="ghost" className="message-history-status" onClick={props.retryPage}>
                加载更新消息失败，点击重试
              </Button>
            ) : null}
            {pageState.loading === "latest" ? <HistoryStatus>正在加载最新消息</HistoryStatus> : null}
            <UploadRows
              conversationId={active.id}
              transfers={transfers}
              avatar={<img className="message-avatar" src={userAvatarSrc(profile.avatarId)} alt="" draggable={false} />}
              bubble={(t, card) => (
                <MessageBubble hasFile onOpenMenu={(x, y) => openMenu(x, y, true, transferItems(t.id))}>
                  {card}
                </MessageBubble>
              )}
            />
          </div>
        </div>
        {showLatest ? (
          <Button
            variant="secondary"
            className="message-latest-button"
            data-unread={unread > 0 ? "true" : undefined}
            disabled={pageState.loading === "latest"}
            aria-busy={pageState.loading === "latest" ? true : undefined}
            aria-label={latestButtonLabel(unread)}
            onClick={() => void props.scrollToLatest(true)}
          >
            <span className="message-latest-icon" aria-hidden="true">
              <ArrowDown size={16} strokeWidth={2.25} />
            </span>
            <span className="message-latest-label" aria-live="polite">
              {unread > 0 ? (
                <>
                  <span className="message-latest-count">{unread}</span> 条新消息
                </>
              ) : (
                "回到底部"
              )}
            </span>
          </Button>
        ) : null}
      </div>
      <Composer
        selected={selected}
        group={group}
        members={members}
        selfId={userId}
        drafts={props.attachmentDrafts}
        online={online}
        sending={props.sending.has(selected)}
        locked={submitting}
        input={props.composerInput}
        sendWithCtrlEnter={props.sendWithCtrlEnter}
        onSend={(e) => props.send(e)}
        voiceDisabled={props.voiceDisabled}
        onSendVoice={props.sendVoice}
        onCall={props.handleCallAction}
        callLabel={props.callActionLabel}
        reEditing={props.reEditing}
        onCancelEdit={props.cancelReEdit}
        quote={props.quoteDraft}
        onCancelQuote={props.cancelQuote}
      />
      {menu ? (
        <MessageMenu
          key={menu.menuId}
          id={`message-menu-${menu.menuId}`}
          x={menu.x}
          y={menu.y}
          hasFile={menu.hasFile}
          actions={menu.getActions()}
          onClose={() => setMenu((current) => (current && current.menuId === menu.menuId ? null : current))}
        />
      ) : null}
      {memberDetailsUser ? (
        <ContactDetailsDialog
          key={memberDetailsUser.id}
          user={memberDetailsUser}
          currentUserId={userId}
          onClose={() => setMemberDetails(null)}
        />
      ) : null}
    </section>
  );
}
