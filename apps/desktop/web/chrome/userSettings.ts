import { useCallback, useEffect, useState } from "react";

const hideNotificationContentKey = (userId: string) => `velmio-hide-notification-content:${userId}`;
const sendWithCtrlEnterKey = (userId: string) => `velmio-send-with-ctrl-enter:${userId}`;

function readFlag(key: string): boolean {
  try {
    return globalThis.localStorage?.getItem(key) === "true";
  } catch {
    return false;
  }
}

/** A per-user on/off setting kept in local storage; the in-memory value wins when the write fails. */
function useStoredFlag(key: string, failureText: string): [boolean, (value: boolean) => void] {
  const [state, setState] = useState(() => ({ key, value: readFlag(key) }));
  useEffect(() => {
    if (state.key !== key) setState({ key, value: readFlag(key) });
  }, [key, state.key]);
  const set = useCallback(
    (value: boolean) => {
      setState({ key, value });
      try {
        localStorage.setItem(key, value ? "true" : "false");
      } catch (error) {
        console.warn(failureText, error);
      }
    },
    [key, failureText],
  );
  return [state.key === key ? state.value : readFlag(key), set];
}

export function useHideNotificationContent(userId: string) {
  const [hideNotificationContent, setHideNotificationContent] = useStoredFlag(
    hideNotificationContentKey(userId),
    "保存通知内容设置失败",
  );
  return { hideNotificationContent, setHideNotificationContent };
}

export function useSendWithCtrlEnter(userId: string) {
  const [sendWithCtrlEnter, setSendWithCtrlEnter] = useStoredFlag(
    sendWithCtrlEnterKey(userId),
    "保存消息发送快捷键设置失败",
  );
  return { sendWithCtrlEnter, setSendWithCtrlEnter };
}
