import { useEffect, useRef, useState, type CSSProperties } from "react";
import { useSingleRun } from "../singleRun";
import { Button, Field, Modal, ModalBody, Notice, Switch, TextInput } from "../ui";
import { digitsOnly, errorText } from "./LockScreen";
import { autoLockMinutes, isValidPin, shortcutLabel, type PasswordLockSettings } from "./settings";
import { lockTexts } from "./lockModel";
import type { PasswordLockModel } from "./usePasswordLock";

interface LockToggleRowProps {
  label: string;
  checked: boolean;
  onChange: () => void;
}

function LockToggleRow({ label, checked, onChange }: LockToggleRowProps) {
  return (
    <div className="password-lock-toggle">
      <span>{label}</span>
      <Switch
        label={label}
        checked={checked}
        onToggle={onChange}
        className="theme-toggle theme-toggle-switch"
        thumbClassName="theme-toggle-thumb"
      />
    </div>
  );
}

/** A letter or digit with Ctrl, Alt or the Windows key makes a shortcut; anything else does not. */
function recordedShortcut(event: {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}) {
  const key = event.key.toLowerCase();
  if (!/^[a-z0-9]$/.test(key) || !(event.ctrlKey || event.altKey || event.metaKey)) return null;
  return { ctrl: event.ctrlKey, alt: event.altKey, meta: event.metaKey, shift: event.shiftKey, key };
}

export interface LockSettingsDialogProps {
  model: PasswordLockModel;
  onClose: () => void;
}

export function LockSettingsDialog({ model, onClose }: LockSettingsDialogProps) {
  const { settings } = model;
  const [pin, setPin] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState("");
  const saving = useSingleRun();
  const [recording, setRecording] = useState(false);
  const hasPin = settings.hash !== "";

  const save = (next: PasswordLockSettings, newPin?: string) =>
    saving.run(async () => {
      setError("");
      try {
        await model.save(next, newPin);
        if (newPin) {
          setPin("");
          setConfirm("");
        }
      } catch (failure) {
        setError(errorText(failure, "保存失败，请重试"));
      }
    });

  const checkPins = (required: boolean): boolean => {
    setError("");
    if (required || pin !== "" || confirm !== "") {
      if (!isValidPin(pin)) {
        setError(lockTexts.badPin);
        return false;
      }
    }
    if (pin !== confirm) {
      setError("两次输入的 PIN 不一致");
      return false;
    }
    return true;
  };

  const toggleEnabled = () => {
    if (settings.enabled) {
      void save({ ...settings, enabled: false });
      return;
    }
    if (checkPins(!hasPin)) void save({ ...settings, enabled: true }, pin);
  };

  const onConfirmBlur = () => {
    if (hasPin && (pin !== "" || confirm !== "") && checkPins(false)) void save(settings, pin);
  };

  // While recording, the recorder takes every key press before anything else sees it (the dialog too).
  const latest = useRef({ settings, save });
  latest.current = { settings, save };
  useEffect(() => {
    if (!recording) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest("[data-lock-shortcut-recording]")) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.key === "Escape") {
        setRecording(false);
        return;
      }
      const shortcut = recordedShortcut(event);
      if (!shortcut) return;
      setRecording(false);
      void latest.current.save({ ...latest.current.settings, shortcut });
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [recording]);

  const step = Math.max(0, autoLockMinutes.indexOf(settings.minutes as (typeof autoLockMinutes)[number]));
  const pinInput = (value: string, set: (v: string) => void, placeholder: string, onBlur?: () => void) => (
    <TextInput
      type="password"
      inputMode="numeric"
      autoComplete="new-password"
      maxLength={6}
      placeholder={placeholder}
      value={value}
      onChange={(e) => {
        set(digitsOnly(e.target.value).slice(0, 6));
        setError("");
      }}
      onBlur={onBlur}
    />
  );

  return (
    <Modal
      title="密码锁定"
      description="锁屏后仍可接收消息，通知只显示未读数量。"
      className="password-lock-modal"
      busy={saving.running}
      onClose={onClose}
    >
      <ModalBody className="password-lock-fields">
        <section className="password-lock-enable" aria-label="开启密码锁定设置">
          <LockToggleRow label="开启密码锁定" checked={settings.enabled} onChange={toggleEnabled} />
          {error ? <Notice tone="danger">{error}</Notice> : null}
        </section>
        <Field label={hasPin ? "新 PIN（留空保留当前密码）" : "解锁 PIN"}>
          {pinInput(pin, setPin, "4 位或 6 位数字")}
        </Field>
        <Field label="确认 PIN">{pinInput(confirm, setConfirm, "再次输入 PIN", onConfirmBlur)}</Field>
        <section className="auto-delete-setting" aria-label="自动锁定时间">
          <div className="auto-delete-setting-heading">
            <strong>自动锁定</strong>
            <span>无焦点或操作 {settings.minutes} 分钟后</span>
          </div>
          <div
            className="auto-delete-setting-control"
            style={{ "--delete-progress": `${(step / 4) * 100}%` } as CSSProperties}
          >
            <div className="auto-delete-setting-track">
              <div className="auto-delete-setting-fill" />
            </div>
            <div className="auto-delete-setting-markers" aria-hidden="true">
              {autoLockMinutes.map((m, i) => (
                <span
                  key={m}
                  style={{ left: `${i * 25}%` }}
                  className={i < step ? "is-complete" : i === step ? "is-current" : undefined}
                />
              ))}
            </div>
            <input
              className="auto-delete-setting-slider"
              type="range"
              min={0}
              max={4}
              step={1}
              value={step}
              aria-label="自动锁定时间"
              aria-valuetext={`${settings.minutes} 分钟`}
              disabled={saving.running}
              onChange={(e) =>
                void save({ ...settings, minutes: autoLockMinutes[Number(e.target.value)] ?? settings.minutes })
              }
            />
          </div>
          <div className="auto-delete-setting-labels">
            {autoLockMinutes.map((m) => (
              <span key={m}>{m}分钟</span>
            ))}
          </div>
        </section>
        <LockToggleRow
          label="启用立即锁定快捷键"
          checked={settings.shortcutEnabled}
          onChange={() => void save({ ...settings, shortcutEnabled: !settings.shortcutEnabled })}
        />
        <Field label="立即锁定快捷键">
          <Button
            variant="secondary"
            aria-label="设置立即锁定快捷键"
            data-lock-shortcut-recording={recording ? "" : undefined}
            onClick={() => setRecording(true)}
            onBlur={() => setRecording(false)}
          >
            {recording ? "请按下快捷键…" : shortcutLabel(settings.shortcut)}
          </Button>
        </Field>
        <p className="password-lock-help">快捷键在应用获得焦点时生效。设置仅保存在当前设备；登录或重启后重新计时。</p>
      </ModalBody>
    </Modal>
  );
}
