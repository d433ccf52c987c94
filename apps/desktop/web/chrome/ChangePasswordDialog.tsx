import { KeyRound } from "lucide-react";
import { useId, useState, type FormEvent } from "react";
import { useSingleRun } from "../core/singleRun";
import { ApiError } from "../core/api";
import { Button, Field, Modal, ModalFooter, ModalForm, Notice, TextInput } from "../core/ui";

export type ChangePassword = (oldPassword: string, newPassword: string) => Promise<unknown>;

const codeTexts: Record<string, string> = {
  incorrect_password: "旧密码不正确，请重新输入",
  invalid_new_password: "请输入与旧密码不同的 6–32 位新密码",
  rate_limited: "尝试次数过多，请稍后再试",
  backup_changed: "设备信息已更新，请重新提交",
  unauthorized: "登录已失效，请重新登录",
};

/** The text shown for a failed password change. */
function passwordChangeErrorText(error: unknown): string {
  if (error instanceof ApiError) return codeTexts[error.code] ?? "修改失败，请稍后重试";
  return "修改失败，请检查网络后重试";
}

/** Why the typed passwords cannot be sent, or "" when they can (sent as typed, never trimmed). */
function passwordChangeProblem(oldPassword: string, newPassword: string, confirmation: string): string {
  if (newPassword !== confirmation) return "两次输入的新密码不一致";
  if (newPassword === oldPassword || newPassword.trim() === "") return "新密码不能与旧密码相同或仅包含空格";
  return "";
}

export interface ChangePasswordDialogProps {
  onClose: () => void;
  onChanged: () => void;
  changePassword: ChangePassword;
}

export function ChangePasswordDialog({ onClose, onChanged, changePassword }: ChangePasswordDialogProps) {
  const [oldPassword, setOldPassword] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const submission = useSingleRun();
  const submitting = submission.running;
  const [error, setError] = useState("");
  const formId = useId();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submission.isRunning()) return;
    const problem = passwordChangeProblem(oldPassword, newPassword, confirmation);
    if (problem) {
      setError(problem);
      return;
    }
    await submission.run(async () => {
      setError("");
      try {
        await changePassword(oldPassword, newPassword);
        onChanged();
      } catch (e) {
        setError(passwordChangeErrorText(e));
      }
    });
  };

  return (
    <Modal
      title="修改密码"
      icon={<KeyRound size={20} />}
      busy={submitting}
      onClose={onClose}
      className="settings-password-modal"
    >
      <ModalForm id={formId} onSubmit={(e) => void submit(e)}>
        {error ? <Notice tone="danger">{error}</Notice> : null}
        <Field label="旧密码">
          <TextInput
            type="password"
            autoComplete="current-password"
            required
            maxLength={100}
            autoFocus
            value={oldPassword}
            onChange={(e) => setOldPassword(e.target.value)}
          />
        </Field>
        <NewPasswordField label="新密码" value={newPassword} onChange={setNewPassword} />
        <NewPasswordField label="确认新密码" value={confirmation} onChange={setConfirmation} />
      </ModalForm>
      <ModalFooter>
        <Button variant="secondary" onClick={onClose}>
          取消
        </Button>
        <Button type="submit" form={formId} loading={submitting}>
          {submitting ? "修改中…" : "确认修改"}
        </Button>
      </ModalFooter>
    </Modal>
  );
}

/** A field of the new password (6 to 32 characters), typed once and then once more. */
function NewPasswordField({
  label,
  value,
  onChange,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <Field label={label}>
      <TextInput
        type="password"
        autoComplete="new-password"
        required
        minLength={6}
        maxLength={32}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
    </Field>
  );
}
