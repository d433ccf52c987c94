import { Camera } from "lucide-react";
import { useState } from "react";
import { useSingleRun } from "../core/singleRun";
import { AvatarChoice, Button, Modal, ModalBody, ModalFooter, Notice, NoticeDialog } from "../core/ui";
import { userAvatarSrc } from "./GroupAvatar";

const USER_AVATAR_IDS: readonly number[] = Array.from({ length: 31 }, (_, i) => i + 1);

export interface AvatarPickerDialogProps {
  avatarId: number;
  currentAvatarId: number;
  onClose: () => void;
  onConfirm: (avatarId: number) => Promise<void>;
}

export function AvatarPickerDialog({ avatarId, currentAvatarId, onClose, onConfirm }: AvatarPickerDialogProps) {
  const [selected, setSelected] = useState(avatarId);
  const saving = useSingleRun();
  const [error, setError] = useState("");
  const [customNotice, setCustomNotice] = useState(false);

  const confirm = () =>
    saving.run(async () => {
      setError("");
      try {
        await onConfirm(selected);
      } catch {
        setError("头像保存失败，请稍后重试");
      }
    });

  return (
    <Modal title="修改头像" busy={saving.running} onClose={onClose} className="settings-avatar-picker">
      <ModalBody>
        {error ? <Notice tone="danger">{error}</Notice> : null}
        <img className="settings-avatar-preview" src={userAvatarSrc(selected)} alt="所选头像预览" draggable={false} />
        <div className="settings-avatar-grid" role="group" aria-label="可选头像">
          <Button
            variant="selection"
            className="settings-avatar-custom"
            aria-label="自定义头像"
            title="自定义头像"
            onClick={() => setCustomNotice(true)}
          >
            <Camera size={20} />
          </Button>
          {USER_AVATAR_IDS.map((n) => (
            <AvatarChoice
              key={n}
              src={userAvatarSrc(n)}
              label={`选择头像 ${n}`}
              selected={n === selected}
              current={n === currentAvatarId}
              onClick={() => setSelected(n)}
            />
          ))}
        </div>
      </ModalBody>
      <ModalFooter>
        <Button variant="secondary" onClick={onClose}>
          取消
        </Button>
        <Button onClick={() => void confirm()} loading={saving.running}>
          {saving.running ? "保存中…" : "确定"}
        </Button>
      </ModalFooter>
      {customNotice ? (
        <NoticeDialog message="自定义头像功能尚未上线，敬请期待。" onClose={() => setCustomNotice(false)} />
      ) : null}
    </Modal>
  );
}
