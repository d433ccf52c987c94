import { MonitorSmartphone, Search, Settings, UserRoundPlus } from "lucide-react";
import { memo, useEffect, useRef, type ReactNode } from "react";
import type { ContactRequest, Conversation } from "../core/records";
import { Button, IconButton, SearchBox, TextInput } from "../core/ui";
import { GroupAvatar, GroupIcon, userAvatarSrc } from "./GroupAvatar";
import { badgeText, filterRequests, rowUnread } from "./sidebarRows";
import { conversationTimeLabel } from "./timeLabels";
import "./sidebar.css";

/** The openers of the dialogs the sidebar's controls open, by the shell's names of them. */
type SidebarOpeners = Partial<Record<"lan" | "settings" | "addContact" | "createGroup", () => void>>;
const noOpeners: SidebarOpeners = {};

type SearchStatus = "idle" | "loading" | "error" | "complete";

interface SidebarProfile {
  displayName: string;
  avatarId: number;
}

export interface ConversationSidebarProps {
  profile: SidebarProfile;
  contactRequests: ContactRequest[];
  visibleConversations: Conversation[];
  unreadCounts: Record<string, number>;
  selected: string;
  searchQuery: string;
  searchStatus: SearchStatus;
  online: boolean;
  reconnecting: boolean;
  retrySearch: () => void;
  setSelected: (selected: string) => void;
  setSearchQuery: (query: string) => void;
  /** Openers of the dialogs; a control is shown only when its dialog exists. */
  openDialog?: SidebarOpeners;
  setProfileName: (name: string) => void;
  setProfileAvatar: (avatarId: number) => void;
  /** Each new value gives the focus to the conversation list. */
  focusRequest?: number;
  className?: string;
}

interface DialogButtonProps {
  label: string;
  className: string;
  /** The opener of the dialog; without one the program has no such dialog and the button is left out. */
  open: (() => void) | undefined;
  /** Runs first, to set the dialog up. */
  onOpening?: () => void;
  children: ReactNode;
}

/** An icon button of the sidebar that opens one of the dialogs. */
function DialogButton({ label, className, open, onOpening, children }: DialogButtonProps) {
  if (!open) return null;
  return (
    <IconButton
      className={className}
      aria-label={label}
      title={label}
      onClick={() => {
        onOpening?.();
        open();
      }}
    >
      {children}
    </IconButton>
  );
}

function UserAvatarRing({ avatarId, online, dot }: { avatarId: number | undefined; online: boolean; dot: boolean }) {
  return (
    <span className={online ? "sidebar-avatar-ring online" : "sidebar-avatar-ring"}>
      <img className="sidebar-avatar" src={userAvatarSrc(avatarId)} alt="" draggable={false} />
      {dot ? (
        <i
          className={online ? "sidebar-presence-dot online" : "sidebar-presence-dot offline"}
          role="img"
          aria-label={online ? "在线" : "离线"}
        />
      ) : null}
    </span>
  );
}

interface ConversationRowProps {
  conversation: Conversation;
  selected: boolean;
  unread: number;
  setSelected: (selected: string) => void;
}

/** One conversation of the list; it renders again only when what it shows changed. */
const ConversationRow = memo(function ConversationRow({
  conversation: c,
  selected,
  unread,
  setSelected,
}: ConversationRowProps) {
  const group = c.kind === "GROUP";
  const name = group ? c.group?.name || "群聊" : c.otherUser?.displayName || "联系人";
  const avatarId = (group ? c.group?.avatarId : c.otherUser?.avatarId) ?? 1;
  const isOnline = !group && c.otherUser?.online === true;
  const last = c.lastMessage;
  return (
    <Button
      variant="selection"
      className={selected ? "sidebar-row sidebar-conversation-row selected" : "sidebar-row sidebar-conversation-row"}
      aria-pressed={selected}
      data-conversation-id={c.id}
      data-unread={unread}
      onClick={() => setSelected(c.id)}
    >
      {group ? (
        <GroupAvatar avatarId={avatarId} className="sidebar-group-avatar" />
      ) : (
        <UserAvatarRing avatarId={avatarId} online={isOnline} dot />
      )}
      <span className="sidebar-row-copy">
        <span className="sidebar-row-top">
          <strong className="sidebar-row-name">{name}</strong>
          {group ? (
            <span className="sidebar-member-count">
              <GroupIcon size={11} />
              {c.group?.memberCount ?? 0}
            </span>
          ) : null}
          <time className="sidebar-row-time">{last ? conversationTimeLabel(last.acceptedAt) : ""}</time>
        </span>
        <span className="sidebar-row-bottom">
          <span className="sidebar-row-preview">
            {last && last.text !== null && last.text !== undefined ? last.text : "开始聊天"}
          </span>
          {unread > 0 ? (
            <span className="sidebar-unread-badge" role="img" aria-label={`${unread} 条未读消息`}>
              {badgeText(unread)}
            </span>
          ) : null}
        </span>
      </span>
    </Button>
  );
});

export function ConversationSidebar(props: ConversationSidebarProps) {
  const {
    profile,
    contactRequests,
    visibleConversations,
    unreadCounts,
    selected,
    searchQuery,
    searchStatus,
    online,
    reconnecting,
    className,
  } = props;
  const openDialog = props.openDialog ?? noOpeners;
  const list = useRef<HTMLElement>(null);
  const focusRequest = props.focusRequest ?? 0;
  useEffect(() => {
    if (focusRequest === 0) return undefined;
    // A closing dialog hands the focus back in a microtask; this comes after it.
    const timer = setTimeout(() => list.current?.focus({ preventScroll: true }), 0);
    return () => clearTimeout(timer);
  }, [focusRequest]);
  const searching = searchQuery.trim() !== "";
  const requests = filterRequests(contactRequests, searchQuery);
  const nothingShown = requests.length === 0 && visibleConversations.length === 0;

  let status = null;
  if (searching) {
    if (searchStatus === "loading") status = "正在搜索更多历史消息…";
    else if (searchStatus === "error") {
      status = (
        <Button variant="ghost" size="small" className="sidebar-search-retry" onClick={props.retrySearch}>
          搜索未完成，点击重试
        </Button>
      );
    } else if (searchStatus === "complete" && nothingShown) status = "未找到匹配内容";
  }

  return (
    <aside className={className ? `conversation-panel sidebar ${className}` : "conversation-panel sidebar"}>
      <header className="sidebar-profile">
        <img className="sidebar-profile-avatar" src={userAvatarSrc(profile.avatarId)} alt="" draggable={false} />
        <div className="sidebar-profile-copy">
          <strong className="sidebar-profile-name">{profile.displayName}</strong>
          {!online && reconnecting ? <small className="sidebar-reconnecting">正在重连...</small> : null}
        </div>
        <DialogButton label="局域网传输" className="sidebar-lan-button" open={openDialog.lan}>
          <MonitorSmartphone size={18} />
        </DialogButton>
        <DialogButton
          label="设置"
          className="sidebar-settings-button"
          open={openDialog.settings}
          onOpening={() => {
            // The settings start from the profile as saved.
            props.setProfileName(profile.displayName);
            props.setProfileAvatar(profile.avatarId);
          }}
        >
          <Settings size={18} />
        </DialogButton>
      </header>
      <div className="sidebar-search-row">
        <SearchBox className="sidebar-search">
          <Search size={17} aria-hidden="true" />
          <TextInput
            type="search"
            className="sidebar-search-input"
            placeholder="搜索内容或联系人"
            aria-label="搜索内容或联系人"
            value={searchQuery}
            onChange={(e) => props.setSearchQuery(e.target.value)}
          />
        </SearchBox>
        <DialogButton label="添加联系人" className="sidebar-add-contact" open={openDialog.addContact}>
          <UserRoundPlus size={18} />
        </DialogButton>
        <DialogButton label="创建群聊" className="sidebar-create-group" open={openDialog.createGroup}>
          <GroupIcon size={18} />
        </DialogButton>
      </div>
      <nav className="sidebar-list" aria-label="会话列表" ref={list} tabIndex={-1}>
        {searching ? (
          <div className="sidebar-search-status" role="status" aria-live="polite">
            {status}
          </div>
        ) : null}
        {requests.map((r) => {
          const key = `request:${r.id}`;
          return (
            <Button
              key={key}
              variant="selection"
              className={
                selected === key ? "sidebar-row sidebar-request-row selected" : "sidebar-row sidebar-request-row"
              }
              aria-pressed={selected === key}
              data-request-id={r.id}
              onClick={() => props.setSelected(key)}
            >
              <UserAvatarRing avatarId={r.user?.avatarId} online={false} dot={false} />
              <span className="sidebar-row-copy">
                <span className="sidebar-row-top">
                  <strong className="sidebar-row-name">{r.user?.displayName}</strong>
                  <time className="sidebar-row-time">{conversationTimeLabel(r.createdAt)}</time>
                </span>
                <span className="sidebar-row-bottom">
                  <span className="sidebar-row-preview">{r.message ? r.message : "请求加你为好友"}</span>
                  <span className="sidebar-request-tag">好友请求</span>
                </span>
              </span>
            </Button>
          );
        })}
        {visibleConversations.map((c) => (
          <ConversationRow
            key={c.id}
            conversation={c}
            selected={selected === c.id}
            unread={rowUnread(c, unreadCounts)}
            setSelected={props.setSelected}
          />
        ))}
        {searching && visibleConversations.length === 0 ? (
          <p className="sidebar-empty">未找到匹配的联系人或消息</p>
        ) : null}
      </nav>
    </aside>
  );
}
