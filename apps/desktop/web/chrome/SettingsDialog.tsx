import {
  Check,
  Copy,
  EyeOff,
  KeyRound,
  Keyboard,
  LockKeyhole,
  LockKeyholeOpen,
  LogOut,
  Pencil,
  Save,
  SunMoon,
} from "lucide-react";
import { LockSettingsDialog, type PasswordLockModel } from "../core/appLock";
import { useState, type FormEvent, type ReactNode } from "react";
import { useSingleRun } from "../core/singleRun";
import type { AuthSession } from "../core/records";
import {
  Button,
  ConfirmDialog,
  IconButton,
  Modal,
  ModalBody,
  Notice,
  Switch,
  TextInput,
  ThemeToggle,
} from "../core/ui";
import { AvatarPickerDialog } from "./AvatarPickerDialog";
import { ChangePasswordDialog, type ChangePassword } from "./ChangePasswordDialog";
import { userAvatarSrc } from "./GroupAvatar";
import { SettingsTile } from "./SettingsTile";
import { nicknameDirty, type ProfileState } from "./useProfile";
import "./settings.css";

export interface SettingsDialogProps extends Pick<
  ProfileState,
  | "profile"
  | "profileName"
  | "setProfileName"
  | "profileAvatar"
  | "copiedNumber"
  | "saveProfile"
  | "saveAvatar"
  | "copyAccountNumber"
> {
  auth: AuthSession;
  signOut: () => unknown;
  setSettingsOpen: (open: boolean) => void;
  hideNotificationContent: boolean;
  setHideNotificationContent: (value: boolean) => void;
  sendWithCtrlEnter: boolean;
  setSendWithCtrlEnter: (value: boolean) => void;
  /** The password change; the entry is offered only when it is given. */
  changePassword?: ChangePassword | undefined;
  /** The PIN lock, whose settings the "密码锁定" entry opens. */
  passwordLock: PasswordLockModel;
}

function SwitchRow({ icon, label, control }: { icon: ReactNode; label: string; control: ReactNode }) {
  return (
    <div className="settings-switch-row">
      <SettingsTile>{icon}</SettingsTile>
      <span className="settings-switch-label">{label}</span>
      {control}
    </div>
  );
}

/** One of the buttons along the bottom of the settings window; a danger one turns red on hover. */
function SettingsAction(props: {
  icon: ReactNode;
  tone?: "success" | "danger" | undefined;
  label: string;
  onClick: () => void;
}) {
  return (
    <Button
      variant="secondary"
      className={props.tone === "danger" ? "settings-action settings-action-danger" : "settings-action"}
      onClick={props.onClick}
    >
      <SettingsTile tone={props.tone}>{props.icon}</SettingsTile>
      {props.label}
    </Button>
  );
}

interface SettingSwitchRowProps {
  icon: ReactNode;
  label: string;
  title?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

/** A row that turns one of the user's settings on or off. */
function SettingSwitchRow({ icon, label, title, checked, onChange }: SettingSwitchRowProps) {
  return (
    <SwitchRow
      icon={icon}
      label={label}
      control={
        <Switch
          label={label}
          title={title}
          className="settings-switch"
          thumbClassName="settings-switch-thumb"
          checked={checked}
          onToggle={() => onChange(!checked)}
        />
      }
    />
  );
}

type SubDialog = "" | "avatar" | "password" | "passwordDone" | "signOut" | "lock";

export function SettingsDialog(props: SettingsDialogProps) {
  const { auth, profile, profileName, profileAvatar, copiedNumber } = props;
  const nickname = useSingleRun();
  const saving = nickname.running;
  const [error, setError] = useState("");
  const [open, setOpen] = useState<SubDialog>("");
  const dirty = nicknameDirty(profileName, profile);

  const saveNickname = async (event: FormEvent) => {
    event.preventDefault();
    if (!dirty) return;
    await nickname.run(async () => {
      setError("");
      try {
        await props.saveProfile();
      } catch {
        setError("保存失败，请稍后重试");
      }
    });
  };

  const close = () => setOpen("");
  /** The one dialog open over the settings, if any. */
  const subDialog = (): ReactNode => {
    switch (open) {
      case "":
        return null;
      case "lock":
        return <LockSettingsDialog model={props.passwordLock} onClose={close} />;
      case "avatar":
        return (
          <AvatarPickerDialog
            avatarId={profileAvatar}
            currentAvatarId={profile.avatarId}
            onClose={close}
            onConfirm={async (id) => {
              await props.saveAvatar(id);
              close();
            }}
          />
        );
      case "password":
        return props.changePassword ? (
          <ChangePasswordDialog
            changePassword={props.changePassword}
            onClose={close}
            onChanged={() => setOpen("passwordDone")}
          />
        ) : null;
      case "passwordDone":
        return <ConfirmDialog title="修改成功" description="密码修改成功。" onConfirm={close} />;
      case "signOut":
        return (
          <ConfirmDialog
            tone="danger"
            title="退出登录"
            description="确定退出当前账号吗？"
            confirmText="退出登录"
            cancelText="取消"
            onConfirm={() => void props.signOut()}
            onCancel={close}
          />
        );
    }
  };

  const lockEnabled = props.passwordLock.settings.enabled;
  const ctrlEnterTip = props.sendWithCtrlEnter ? "Ctrl + Enter 发送，Enter 换行" : "Enter 发送，Shift + Enter 换行";
  return (
    <Modal
      title="设置"
      titleHidden
      className="settings-profile-modal"
      busy={saving}
      onClose={() => props.setSettingsOpen(false)}
    >
      <ModalBody className="settings-body settings-content">
        {error ? <Notice tone="danger">{error}</Notice> : null}
        <div className="settings-avatar">
          <img className="settings-avatar-image" src={userAvatarSrc(profileAvatar)} alt="当前头像" draggable={false} />
          <IconButton
            variant="secondary"
            shape="circle"
            className="settings-avatar-edit"
            aria-label="修改头像"
            title="修改头像"
            onClick={() => setOpen("avatar")}
          >
            <Pencil size={18} />
          </IconButton>
        </div>
        <div className="settings-account">
          <Button
            variant="ghost"
            size="small"
            className="settings-account-number"
            aria-label="复制登录号码"
            title="复制登录号码"
            onClick={() => void props.copyAccountNumber()}
          >
            <span aria-hidden="true">#</span>
            <span className="settings-account-digits">{auth.user.accountNumber}</span>
            {copiedNumber ? <Check size={14} /> : <Copy size={14} />}
          </Button>
          <span className="settings-account-status" role="status" aria-live="polite">
            {copiedNumber ? "登录号码已复制" : ""}
          </span>
        </div>
        <form className="settings-nickname" onSubmit={(e) => void saveNickname(e)}>
          <label htmlFor="settings-nickname-input">昵称</label>
          <div className="settings-nickname-row">
            <TextInput
              id="settings-nickname-input"
              maxLength={80}
              value={profileName}
              onChange={(e) => props.setProfileName(e.target.value)}
            />
            <IconButton
              type="submit"
              variant="primary"
              className="settings-nickname-save"
              aria-label={saving ? "昵称保存中" : "保存昵称"}
              title={saving ? "昵称保存中" : "保存昵称"}
              disabled={!dirty}
            >
              <Save size={18} />
            </IconButton>
          </div>
        </form>
        <div className="settings-switches">
          <SwitchRow icon={<SunMoon size={16} />} label="深色 / 浅色主题" control={<ThemeToggle variant="switch" />} />
          <SettingSwitchRow
            icon={<EyeOff size={16} />}
            label="隐藏通知内容"
            checked={props.hideNotificationContent}
            onChange={props.setHideNotificationContent}
          />
          <SettingSwitchRow
            icon={<Keyboard size={16} />}
            label="Ctrl + Enter 发送消息"
            title={ctrlEnterTip}
            checked={props.sendWithCtrlEnter}
            onChange={props.setSendWithCtrlEnter}
          />
        </div>
        <div className="settings-actions">
          <SettingsAction
            icon={lockEnabled ? <LockKeyhole size={16} /> : <LockKeyholeOpen size={16} />}
            tone={lockEnabled ? "success" : undefined}
            label="密码锁定"
            onClick={() => setOpen("lock")}
          />
          {props.changePassword ? (
            <SettingsAction icon={<KeyRound size={16} />} label="修改密码" onClick={() => setOpen("password")} />
          ) : null}
          <SettingsAction
            icon={<LogOut size={16} />}
            tone="danger"
            label="退出登录"
            onClick={() => setOpen("signOut")}
          />
        </div>
      </ModalBody>
      {subDialog()}
    </Modal>
  );
}
