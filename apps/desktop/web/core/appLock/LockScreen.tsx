import { useState, type FormEvent } from "react";
import { useSingleRun } from "../singleRun";
import { LockKeyhole } from "lucide-react";
import "./appLock.css";
import { Button, Notice, TextInput } from "../ui";
import type { PasswordLockModel } from "./usePasswordLock";

export const digitsOnly = (text: string) => text.replace(/\D/g, "");

export const errorText = (error: unknown, fallback: string) => (error instanceof Error ? error.message : fallback);

export interface LockScreenProps {
  model: PasswordLockModel;
  unreadCount: number;
}

export function LockScreen({ model, unreadCount }: LockScreenProps) {
  const { digits } = model.settings;
  const [pin, setPin] = useState("");
  const [error, setError] = useState("");
  const unlocking = useSingleRun();

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    await unlocking.run(async () => {
      setError("");
      try {
        await model.unlock(pin);
      } catch (failure) {
        setError(errorText(failure, "解锁失败，请重试"));
        setPin("");
      }
    });
  };

  return (
    <section className="password-lock-screen" aria-label="应用已锁定">
      <form className="password-lock-unlock" onSubmit={(e) => void submit(e)}>
        <LockKeyhole size={36} className="password-lock-icon" aria-hidden="true" />
        <h1>言舟已锁定</h1>
        <p>输入 PIN，继续查看你的消息</p>
        <TextInput
          className="password-lock-pin"
          autoFocus
          type="password"
          inputMode="numeric"
          autoComplete="off"
          aria-label="解锁 PIN"
          maxLength={digits}
          placeholder={`${digits} 位数字 PIN`}
          value={pin}
          onChange={(e) => setPin(digitsOnly(e.target.value).slice(0, digits))}
        />
        {error ? <Notice tone="danger">{error}</Notice> : null}
        <Button type="submit" loading={unlocking.running} disabled={!new RegExp(`^\\d{${digits}}$`).test(pin)}>
          解锁
        </Button>
        <p className="password-lock-status">
          {unreadCount > 0 ? `收到了${unreadCount}条消息` : "锁定期间仍可接收消息"}
        </p>
      </form>
    </section>
  );
}
