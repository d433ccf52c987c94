import { Check, ChevronRight, Copy, UserRoundMinus } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { apiRequest } from "../core/api";
import { Button, IconButton, Modal, ModalBody, Notice, NoticeDialog } from "../core/ui";
import { AutoDeleteSetting } from "./AutoDeleteSetting";
import { copyText } from "./copyText";
import { userAvatarSrc } from "./GroupAvatar";
import { SettingsTile } from "./SettingsTile";
import { COPIED_MARK_MS } from "./useProfile";
import "./settings.css";
import "./contacts.css";

interface DetailsUser {
  id: string;
  displayName: string;
  accountNumber: string;
  avatarId: number;
}

export interface ContactDetailsDialogProps {
  user: DetailsUser;
  currentUserId: string;
  onClose: () => void;
}

type CopyLabel = "昵称" | "号码";

/** Whether the user is one of the signed-in user's contacts: undefined until known, and for oneself. */
function useIsContact(userId: string, currentUserId: string): { contact: boolean | undefined; failed: boolean } {
  const [result, setResult] = useState<{ key: string; contact?: boolean; failed?: boolean }>({ key: "" });
  const key = `${currentUserId}\u0000${userId}`;
  useEffect(() => {
    if (userId === currentUserId) return undefined;
    let current = true;
    apiRequest<{ contacts?: Array<{ id?: unknown }> }>("/contacts").then(
      (answer) => {
        if (!current) return;
        if (!Array.isArray(answer?.contacts)) setResult({ key, failed: true });
        else setResult({ key, contact: answer.contacts.some((c) => c?.id === userId) });
      },
      () => {
        if (current) setResult({ key, failed: true });
      },
    );
    return () => {
      current = false;
    };
  }, [key, userId, currentUserId]);
  if (result.key !== key) return { contact: undefined, failed: false };
  return { contact: result.contact, failed: result.failed === true };
}

export function ContactDetailsDialog({ user, currentUserId, onClose }: ContactDetailsDialogProps) {
  const [copied, setCopied] = useState<CopyLabel | "">("");
  const [copyFailed, setCopyFailed] = useState(false);
  const [unfriendNotice, setUnfriendNotice] = useState(false);
  const rows = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const { contact, failed } = useIsContact(user.id, currentUserId);
  useEffect(() => () => void (timer.current !== null && clearTimeout(timer.current)), []);

  const copy = async (label: CopyLabel, text: string) => {
    setCopied("");
    setCopyFailed(false);
    try {
      await copyText(text, rows.current);
    } catch {
      setCopyFailed(true);
      return;
    }
    setCopied(label);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(""), COPIED_MARK_MS);
  };

  const copyButton = (label: CopyLabel, text: string) => {
    const fresh = copied === label;
    return (
      <IconButton
        className="contact-copy"
        aria-label={`复制${label}`}
        title={fresh ? `${label}已复制` : `复制${label}`}
        onClick={() => void copy(label, text)}
      >
        {fresh ? <Check size={16} /> : <Copy size={16} />}
      </IconButton>
    );
  };

  const self = user.id === currentUserId;
  return (
    <Modal title="用户详情" titleHidden className="settings-profile-modal contact-details-modal" onClose={onClose}>
      <ModalBody className="settings-body">
        <img
          className="settings-avatar-image contact-details-avatar"
          src={userAvatarSrc(user.avatarId)}
          alt={`${user.displayName}的头像`}
          draggable={false}
        />
        <div className="contact-details-rows" ref={rows}>
          <div className="contact-details-row">
            <span className="contact-details-label">昵称</span>
            <span className="contact-details-value">{user.displayName}</span>
            {copyButton("昵称", user.displayName)}
          </div>
          <div className="contact-details-row">
            <span className="contact-details-label">号码</span>
            <span className="contact-details-value">
              <span className="contact-details-hash" aria-hidden="true">
                #
              </span>
              <span className="contact-details-number">{user.accountNumber}</span>
            </span>
            {copyButton("号码", user.accountNumber)}
          </div>
        </div>
        <span className="visually-hidden" role="status" aria-live="polite">
          {copied ? `${copied}已复制` : ""}
        </span>
        {copyFailed ? <Notice tone="danger">复制失败，请稍后重试。</Notice> : null}
        {failed ? <Notice tone="danger">无法加载好友关系，请关闭详情后重试。</Notice> : null}
        {!self && contact === true ? (
          <>
            <AutoDeleteSetting title="自动删除与该联系人的记录" />
            <Button variant="ghost" className="contact-details-action" onClick={() => setUnfriendNotice(true)}>
              <SettingsTile tone="danger">
                <UserRoundMinus size={16} />
              </SettingsTile>
              <span className="contact-details-action-text">解除好友关系</span>
              <ChevronRight size={16} aria-hidden="true" />
            </Button>
          </>
        ) : null}
      </ModalBody>
      {unfriendNotice ? (
        <NoticeDialog message="解除好友关系功能尚未上线，敬请期待。" onClose={() => setUnfriendNotice(false)} />
      ) : null}
    </Modal>
  );
}
