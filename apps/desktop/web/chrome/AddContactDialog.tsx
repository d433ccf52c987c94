import {
  Hourglass,
  LoaderCircle,
  MessageSquare,
  Search,
  SendHorizontal,
  UserRoundCheck,
  UserRoundPlus,
} from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { useSingleRun } from "../core/singleRun";
import { apiRequest } from "../core/api";
import type { AuthSession, UserSummary } from "../core/records";
import { Button, EmptyState, Field, Modal, ModalFooter, Notice, SearchBox, TextInput } from "../core/ui";
import { errorText } from "../core/errorText";
import { useContactLookup, type ContactLookupState } from "./contactLookup";
import { userAvatarSrc } from "./GroupAvatar";
import "./contacts.css";

export interface AddContactDialogProps {
  auth: AuthSession;
  onClose: () => void;
  onStarted: (conversationId: string) => void;
  onContactsChanged: () => void;
  /** Changes whenever the server says the contacts changed: the user on the card is looked up again. */
  contactsRevision?: number;
}

/** The text shown when a contact request fails for another reason than a request already waiting. */
function requestErrorText(error: unknown): string {
  return errorText(error, "发送失败，请稍后重试");
}

function UserCard({
  state,
  onStart,
}: {
  state: Extract<ContactLookupState, { user: UserSummary }>;
  onStart: () => void;
}) {
  const { user } = state;
  const contact = state.kind === "found" && user.isContact === true;
  const waiting = state.kind === "sent" || (!contact && user.pendingRequest === true);
  let status = "";
  if (state.kind === "sent") status = "好友请求已发送，等待对方处理";
  else if (contact) status = "已在联系人列表";
  else if (user.pendingRequest) status = "已发送请求，等待对方处理";
  return (
    <div className="contact-card">
      <img className="contact-card-avatar" src={userAvatarSrc(user.avatarId)} alt="" draggable={false} />
      <div className="contact-card-copy">
        <strong className="contact-card-name">{user.displayName}</strong>
        <small>登录号码 {user.accountNumber}</small>
        {status ? <small className="contact-card-status">{status}</small> : null}
      </div>
      {contact ? (
        <Button size="small" className="contact-start-chat" onClick={onStart}>
          <MessageSquare size={15} />
          发消息
        </Button>
      ) : waiting ? (
        <span className="contact-waiting-tag">
          <Hourglass size={14} />
          等待处理
        </span>
      ) : null}
    </div>
  );
}

export function AddContactDialog({
  auth,
  onClose,
  onStarted,
  onContactsChanged,
  contactsRevision = 0,
}: AddContactDialogProps) {
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const request = useSingleRun();
  const sending = request.running;
  const clearError = useCallback(() => setError(""), []);
  const lookup = useContactLookup(auth.user.accountNumber, clearError);
  const { state, refresh } = lookup;
  useEffect(refresh, [contactsRevision, refresh]);

  const sendRequest = async (user: UserSummary) => {
    await request.run(async () => {
      setError("");
      try {
        await apiRequest("/contact-requests", {
          method: "POST",
          body: { accountNumber: user.accountNumber, message: note.trim() },
        });
        lookup.setState({ kind: "sent", user });
        setNote("");
        lookup.setNumber("");
        onContactsChanged();
      } catch (e) {
        if (e instanceof Error && e.message.includes("request_pending")) lookup.setState({ kind: "sent", user });
        else setError(requestErrorText(e));
      }
    });
  };

  const startChat = async (user: UserSummary) => {
    setError("");
    try {
      const answer = await apiRequest<{ id?: unknown }>("/conversations", {
        method: "POST",
        body: { otherUserId: user.id },
      });
      if (typeof answer?.id !== "string" || answer.id === "") throw new Error("no conversation id");
      onStarted(answer.id);
    } catch {
      setError("无法发起会话，请稍后重试");
    }
  };

  const digits = lookup.number.trim();
  const looking = state.kind === "looking";
  let result = null;
  if (state.kind === "tooShort") result = <p className="contact-hint">请输入 3–11 位数字号码</p>;
  else if (state.kind === "self") result = <Notice tone="warning">这是你自己的号码，不能添加自己为联系人</Notice>;
  else if (looking) result = <p className="contact-hint">正在查找…</p>;
  else if (state.kind === "notFound")
    result = <EmptyState title="未找到该号码的用户" description="请确认号码输入是否正确" />;
  else if (state.kind === "found" || state.kind === "sent")
    result = <UserCard state={state} onStart={() => void startChat(state.user)} />;
  const canRequest = state.kind === "found" && state.user.isContact !== true && state.user.pendingRequest !== true;

  return (
    <Modal
      title="添加联系人"
      icon={<UserRoundPlus size={20} />}
      size="narrow"
      busy={sending}
      onClose={onClose}
      className="contact-add-modal"
    >
      <form
        className="ui-modal-body contact-body"
        onSubmit={(e) => {
          e.preventDefault();
          lookup.submit();
        }}
      >
        <div className="contact-search-row">
          <SearchBox className="contact-search">
            <Search size={17} aria-hidden="true" />
            <TextInput
              className="contact-number-input"
              autoFocus
              inputMode="numeric"
              pattern="[0-9]*"
              maxLength={11}
              placeholder="输入对方的登录号码"
              aria-label="对方的登录号码"
              value={lookup.number}
              onChange={(e) => lookup.change(e.target.value)}
            />
          </SearchBox>
          <Button type="submit" className="contact-find" disabled={digits.length < 3 || looking}>
            {looking ? <LoaderCircle size={15} className="contact-spinner" aria-hidden="true" /> : null}
            查找
          </Button>
        </div>
        <div className="contact-result" aria-live="polite">
          {result}
        </div>
        {canRequest ? (
          <div className="contact-request-row">
            <Field label="好友请求留言（可选）">
              <TextInput
                maxLength={200}
                placeholder="我是XXX，想和你成为好友"
                aria-label="好友请求留言"
                value={note}
                onChange={(e) => setNote(e.target.value)}
              />
            </Field>
            <Button className="contact-send-request" disabled={sending} onClick={() => void sendRequest(state.user)}>
              {sending ? (
                <LoaderCircle size={15} className="contact-spinner" aria-hidden="true" />
              ) : (
                <SendHorizontal size={15} />
              )}
              发送请求
            </Button>
          </div>
        ) : null}
        {error ? <Notice tone="danger">{error}</Notice> : null}
      </form>
      <ModalFooter align="note">
        <UserRoundCheck size={15} aria-hidden="true" />
        对方同意好友请求后，你们就可以开始聊天。
      </ModalFooter>
    </Modal>
  );
}
