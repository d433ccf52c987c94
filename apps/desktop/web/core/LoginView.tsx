import type { FormEvent } from "react";
import { RefreshCw, ShieldCheck, ShieldX } from "lucide-react";
import { ApiError, login } from "./api";
import { getDeviceName, getNativeDeviceId } from "./device";
import type { PowState } from "./pow";
import type { AuthSession } from "./records";
import { Button, Field, IconButton, TextInput, ThemeToggle } from "./ui";

export interface LoginFormState {
  account: string;
  password: string;
  error: string;
  submitting: boolean;
}

export interface LoginViewProps {
  form: LoginFormState;
  updateForm: (patch: Partial<LoginFormState>) => void;
  pow: PowState;
  restartPow: () => void;
  onSignedIn: (session: AuthSession, password: string) => void;
}

export function loginErrorText(error: unknown): string {
  const code = error instanceof ApiError ? error.code : undefined;
  switch (code) {
    case "pow_insufficient":
      return "安全验证未通过，已重新计算，请再次登录";
    case "invalid_credentials":
      return "号码或密码错误，请确认输入无误";
    case "rate_limited":
      return "尝试次数过多，请稍后再试";
    default:
      return "登录失败：无法连接服务端或服务端发生错误";
  }
}

function PowLine({ pow, restartPow }: { pow: PowState; restartPow: () => void }) {
  if (pow.status === "ready") {
    return (
      <div className="pow-line ready" role="status">
        <ShieldCheck size={17} aria-hidden="true" />
        <span>已通过安全验证</span>
      </div>
    );
  }
  if (pow.status === "error") {
    return (
      <div className="pow-line" role="status">
        <ShieldX size={17} className="pow-failed-icon" aria-hidden="true" />
        <span>安全验证失败</span>
        <IconButton className="pow-retry" aria-label="重新验证" title="重新验证" onClick={restartPow}>
          <RefreshCw size={15} />
        </IconButton>
      </div>
    );
  }
  return (
    <div className="pow-line" role="status">
      <span className="pow-spinner" aria-hidden="true" />
      <span>安全验证中，请稍候…</span>
    </div>
  );
}

export function LoginView({ form, updateForm, pow, restartPow, onSignedIn }: LoginViewProps) {
  const submitLogin = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    updateForm({ submitting: true, error: "" });
    try {
      if (pow.status !== "ready") {
        updateForm({ error: "安全验证中，请稍候再试" });
        return;
      }
      const solution = pow.solution;
      const password = form.password;
      const deviceName = await getDeviceName();
      try {
        const session = await login({
          accountNumber: form.account.trim(),
          password,
          deviceName,
          platform: "LINUX",
          deviceId: getNativeDeviceId(),
          pow: solution,
        });
        onSignedIn(session, password);
      } catch (error) {
        restartPow();
        updateForm({ error: loginErrorText(error) });
      }
    } finally {
      updateForm({ submitting: false });
    }
  };

  return (
    <div className="login-page">
      <section className="login-hero">
        <span className="login-deco login-deco-accent" aria-hidden="true" />
        <span className="login-deco login-deco-selection" aria-hidden="true" />
        <div className="login-mark">
          <div className="login-logo-frame">
            <img src="/favicon.ico" alt="" width={76} height={76} />
          </div>
        </div>
        <div className="login-name">
          <small>即时通讯</small>
          <h1>言舟</h1>
        </div>
        <p className="login-copy">安全、简洁，连接每一次对话</p>
        <p className="login-status">
          <span className="login-status-dot" aria-hidden="true" />
          私密通信 · 随时在线
        </p>
      </section>
      <section className="login-panel">
        <ThemeToggle iconOnly className="login-theme-toggle" />
        <div className="login-body">
          <h2>登录</h2>
          <p className={form.error ? "login-error-slot visible" : "login-error-slot"} role="alert">
            {form.error}
          </p>
          <form className="login-form" onSubmit={(event) => void submitLogin(event)}>
            <Field label="号码">
              <TextInput
                autoFocus
                inputMode="numeric"
                required
                minLength={3}
                maxLength={11}
                placeholder="请输入你的号码"
                value={form.account}
                onChange={(e) => updateForm({ account: e.target.value })}
              />
            </Field>
            <Field label="密码">
              <TextInput
                type="password"
                autoComplete="current-password"
                required
                maxLength={100}
                placeholder="请输入密码"
                value={form.password}
                onChange={(e) => updateForm({ password: e.target.value })}
              />
            </Field>
            <PowLine pow={pow} restartPow={restartPow} />
            <Button type="submit" className="login-submit" disabled={form.submitting || pow.status !== "ready"}>
              {form.submitting ? "正在验证…" : "继续"}
            </Button>
          </form>
        </div>
      </section>
    </div>
  );
}
