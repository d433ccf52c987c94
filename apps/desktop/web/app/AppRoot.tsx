import { useCallback, useEffect, useRef, useState, type ComponentType } from "react";
import { DesktopFrame } from "../chrome/DesktopFrame";
import { ApiError, clearTokens, logout, refreshSession } from "../core/api";
import { clearLockState } from "../core/device";
import { LoginView, type LoginFormState } from "../core/LoginView";
import { usePow } from "../core/pow";
import { setLoginPassword } from "../core/deviceKeys";
import { clearSessionCaches, leaseSession, type SignedInViewProps } from "../core/session";
import type { AuthSession } from "../core/records";
import { FaultBoundary, ViewFault } from "../core/ui";

/** The session refresh period: 12 minutes. */
export const REFRESH_INTERVAL_MS = 720_000;

export interface AppRootProps {
  platform: "desktop";
  /** The signed-in view; one instance per user id. */
  SignedInView: ComponentType<SignedInViewProps>;
}

export function AppRoot({ platform, SignedInView }: AppRootProps) {
  const [auth, setAuth] = useState<AuthSession | null>(null);
  const [checking, setChecking] = useState(true);
  const [form, setForm] = useState<LoginFormState>({ account: "", password: "", error: "", submitting: false });
  const [pow, restartPow] = usePow();
  const authRef = useRef<AuthSession | null>(null);

  const updateForm = useCallback((patch: Partial<LoginFormState>) => setForm((old) => ({ ...old, ...patch })), []);

  const applySession = useCallback((session: AuthSession | null) => {
    leaseSession(session ? { sessionId: session.sessionId, userId: session.user.id } : null);
    authRef.current = session;
    setAuth(session);
  }, []);

  // The desktop never restores a session: tokens live in page memory only.
  useEffect(() => {
    setChecking(false);
    return () => clearSessionCaches();
  }, []);

  const sessionId = auth?.sessionId;
  useEffect(() => {
    if (!sessionId) return undefined;
    let active = true;
    const timer = setInterval(() => {
      refreshSession().then(
        (session) => {
          if (active) applySession(session);
        },
        (error: unknown) => {
          if (!active) return;
          if (error instanceof ApiError && (error.status === 401 || error.status === 403)) {
            const userId = authRef.current?.user.id;
            clearTokens();
            if (userId) clearLockState(userId);
            setLoginPassword(null);
            applySession(null);
            // The spent solution of the last login is useless now: solve a fresh challenge.
            restartPow();
          }
        },
      );
    }, REFRESH_INTERVAL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [sessionId, applySession, restartPow]);

  const onSignedIn = useCallback(
    (session: AuthSession, password: string) => {
      setLoginPassword(password);
      clearLockState(session.user.id);
      applySession(session);
      updateForm({ account: "", password: "" });
    },
    [applySession, updateForm],
  );

  const signOut = useCallback(async () => {
    clearSessionCaches();
    const userId = authRef.current?.user.id;
    if (userId) clearLockState(userId);
    try {
      await logout();
    } catch {
      clearTokens();
    }
    setLoginPassword(null);
    applySession(null);
    restartPow();
  }, [applySession, restartPow]);

  let content;
  if (checking) {
    content = (
      <main className="app-shell login-checking-shell">
        <p className="login-checking" role="status">
          正在检查登录状态…
        </p>
      </main>
    );
  } else if (auth) {
    content = (
      <main className="app-shell authenticated">
        <SignedInView key={auth.user.id} platform={platform} auth={auth} signOut={signOut} />
      </main>
    );
  } else {
    content = (
      <LoginView form={form} updateForm={updateForm} pow={pow} restartPow={restartPow} onSignedIn={onSignedIn} />
    );
  }
  // Whatever fails to draw below the title bar leaves the frame, so the window can still be used and closed.
  return (
    <DesktopFrame platform={platform}>
      <FaultBoundary
        resetKey={auth?.user.id}
        fallback={(retry) => <ViewFault className="app-shell" text="页面显示失败" onRetry={retry} />}
      >
        {content}
      </FaultBoundary>
    </DesktopFrame>
  );
}
