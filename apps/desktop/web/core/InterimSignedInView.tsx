import type { AuthSession } from "./records";
import { Button } from "./ui";

export interface SignedInViewProps {
  platform: "desktop";
  auth: AuthSession;
  signOut: () => Promise<void> | void;
}

/** Interim signed-in view until the chat view is mounted here: shows the user and a sign-out button. */
export function InterimSignedInView({ auth, signOut }: SignedInViewProps) {
  return (
    <div className="chat-shell interim-signed-in">
      <p>
        已登录：<strong>{auth.user?.displayName ?? ""}</strong>（{auth.user?.accountNumber ?? ""}）
      </p>
      <Button variant="secondary" onClick={() => void signOut()}>
        退出登录
      </Button>
    </div>
  );
}
