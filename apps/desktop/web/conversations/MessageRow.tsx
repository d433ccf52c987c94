import { Check, CheckCheck } from "lucide-react";
import { Fragment, memo, useCallback } from "react";
import { userAvatarSrc } from "../chrome/GroupAvatar";
import { messageTimeLabel } from "../chrome/timeLabels";
import type { AuthSession, ChatMessage, MessageQuote } from "../core/records";
import { firstCharacter } from "../core/text";
import { Button } from "../core/ui";
import { FileAttachment, type AttachmentHandle } from "../files/FileAttachment";
import { MessageBubble } from "./MessageBubble";
import { showTimeBefore } from "./messageHelpers";
import { readMark, recallText } from "./messageTexts";

export interface MessageRowProps {
  message: ChatMessage;
  /** The row above (or the held message above the first rendered row), for the time and sender separators. */
  previous: ChatMessage | null;
  auth: AuthSession;
  own: boolean;
  group: boolean;
  /** The group owner's user id; the owner's rows carry the owner title. */
  groupOwnerId: string | undefined;
  senderName: string;
  senderAvatarId: number | undefined;
  /** Whether the sender's details can be opened from the row's avatar and name. */
  hasSenderDetails: boolean;
  /** Opens the details of the user with this id. */
  onOpenSenderDetails: (userId: string) => void;
  /** The first unread row gets the unread divider above it. */
  unreadStartId: string | undefined;
  highlighted: boolean;
  /** The other user's read position, for the read mark of own direct messages. */
  otherReadSeq: string;
  /** A recalled own message whose text can still be edited again. */
  canReEdit: boolean;
  reEditDisabled: boolean;
  onReEdit: (message: ChatMessage) => void;
  onOpenMenu: (message: ChatMessage, x: number, y: number, hasFile: boolean) => void;
  onAttachmentStateChange: () => void;
  /** The attachment view of the message with this id, mounted or (null) gone. */
  attachmentRef: (messageId: string, handle: AttachmentHandle | null) => void;
  onLocateQuote: (quote: MessageQuote) => unknown;
}

function Avatar({ avatarId, name }: { avatarId: number | undefined; name: string }) {
  return avatarId ? (
    <img className="message-avatar" src={userAvatarSrc(avatarId)} alt="" draggable={false} />
  ) : (
    <span className="message-avatar message-avatar-fallback">{firstCharacter(name)}</span>
  );
}

/** The texts of a row, or of a part of one, that cannot be shown. */
const rowFaultTexts = {
  row: "这条消息无法显示",
  file: "文件加载失败",
  quote: "引用内容无法显示",
} as const;

/** What stands in a row that could not be drawn; it keeps the row's place for scrolling and reading. */
export function RowFault({ message }: { message: ChatMessage }) {
  return (
    <div className="message-row-fault" role="alert" data-message-id={message.id} data-message-seq={message.seq}>
      {rowFaultTexts.row}
    </div>
  );
}

/**
 * One row of the message list: a message with its separators, or the notice of a recalled one. The
 * actions take the message, so that the list can hand every row the same functions and a row renders
 * again only when what it shows changed (a new message renders its own row, not the whole list).
 */
export const MessageRow = memo(function MessageRow(props: MessageRowProps) {
  const { message: m, own, group, senderName, onOpenMenu, attachmentRef } = props;
  const openMenu = useCallback(
    (x: number, y: number, hasFile: boolean) => onOpenMenu(m, x, y, hasFile),
    [onOpenMenu, m],
  );
  const attachment = useCallback(
    (handle: AttachmentHandle | null) => attachmentRef(m.id, handle),
    [attachmentRef, m.id],
  );
  if (m.recalledAt) {
    return (
      <div
        className="message-recall-notice"
        role="status"
        tabIndex={-1}
        data-message-id={m.id}
        data-message-seq={m.seq}
        onContextMenu={(e) => {
          e.preventDefault();
          openMenu(e.clientX, e.clientY, false);
        }}
      >
        {recallText(own, group, senderName)}
        {props.canReEdit ? (
          <Button
            variant="ghost"
            size="small"
            className="message-reedit"
            disabled={props.reEditDisabled}
            onClick={() => props.onReEdit(m)}
          >
            重新编辑
          </Button>
        ) : null}
      </div>
    );
  }
  const { showTime, showSender } = showTimeBefore(m, props.previous, props.unreadStartId);
  const owner = group && props.groupOwnerId === m.senderUserId;
  const classes = [
    own ? "mine" : "theirs",
    group ? "group-message" : "",
    group && !showSender ? "message-continuation" : "",
  ]
    .filter(Boolean)
    .join(" ");
  const detailsButton = {
    type: "button" as const,
    "aria-label": props.hasSenderDetails ? `查看${senderName}的用户详情` : "用户资料暂不可用",
    title: props.hasSenderDetails ? "查看用户详情" : "用户资料暂不可用",
    disabled: !props.hasSenderDetails,
    onClick: () => props.onOpenSenderDetails(m.senderUserId),
  };
  const avatar = <Avatar avatarId={props.senderAvatarId} name={senderName} />;
  const read = own && !group ? readMark(m.seq, props.otherReadSeq) : null;
  return (
    <Fragment>
      {m.id === props.unreadStartId ? <div className="message-unread-divider">以下为未读消息</div> : null}
      {showTime ? <div className="message-time-divider">{messageTimeLabel(m.acceptedAt)}</div> : null}
      <article
        className={classes}
        tabIndex={-1}
        data-message-id={m.id}
        data-message-seq={m.seq}
        data-quote-highlight={props.highlighted ? "true" : undefined}
      >
        {!group ? (
          avatar
        ) : showSender ? (
          <button className="message-avatar-button" {...detailsButton}>
            {avatar}
          </button>
        ) : null}
        <div className="message-body">
          {group && showSender ? (
            <div className="message-sender">
              <button className="message-sender-name message-sender-button" {...detailsButton}>
                {senderName}
              </button>
              {owner ? <span className="message-sender-title">群主</span> : null}
            </div>
          ) : null}
          <MessageBubble hasFile={Boolean(m.file)} onOpenMenu={openMenu}>
            {m.fileUnreadable ? (
              <p className="message-part-fault" role="alert">
                {rowFaultTexts.file}
              </p>
            ) : m.file ? (
              <FileAttachment
                file={m.file}
                auth={props.auth}
                onStateChange={props.onAttachmentStateChange}
                ref={attachment}
              />
            ) : (
              <p className="selectable-text">{m.text ?? "[加密消息]"}</p>
            )}
            {m.quote ? (
              <Button
                variant="ghost"
                className="message-quote"
                aria-label={`查看引用消息：${m.quote.senderName}`}
                onClick={(e) => {
                  e.stopPropagation();
                  void props.onLocateQuote(m.quote!);
                }}
              >
                <strong>{m.quote.senderName}</strong>
                <span>{m.quote.recalled ? "原消息已撤回" : m.quote.summary}</span>
              </Button>
            ) : m.quoteUnreadable ? (
              <p className="message-part-fault" role="alert">
                {rowFaultTexts.quote}
              </p>
            ) : null}
          </MessageBubble>
        </div>
        {read !== null ? (
          <span
            className="message-read-status-outside"
            aria-label={read}
            title={read}
            data-read={read === "已读" ? "true" : "false"}
          >
            {read === "已读" ? <CheckCheck size={15} /> : <Check size={15} />}
          </span>
        ) : null}
      </article>
    </Fragment>
  );
});
