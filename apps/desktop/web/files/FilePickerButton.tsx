import { useCallback, useEffect, useRef, type ReactNode } from "react";
import { Paperclip } from "lucide-react";
import { useBusyToken } from "../core/busy";
import { IconButton } from "../core/ui";

/** How long a window that has its focus back waits for the chooser's choice before the pick counts as cancelled. */
export const PICK_FOCUS_GRACE_MS = 1_000;

export interface FilePickerButtonProps {
  onSelect: (files: File[]) => void;
  disabled?: boolean;
  children?: (openPicker: () => void) => ReactNode;
}

/** A hidden multi-file chooser; while it is open a busy token holds the app lock back. */
export function FilePickerButton({ onSelect, disabled = false, children }: FilePickerButtonProps) {
  const input = useRef<HTMLInputElement>(null);
  const acquire = useBusyToken();
  const release = useRef<(() => void) | null>(null);
  const focusTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // Some choosers never send `cancel`: the window's focus coming back without a choice ends the pick.
  const onFocus = useRef(() => {
    clearTimeout(focusTimer.current);
    focusTimer.current = setTimeout(() => {
      if (!input.current?.files?.length) end();
    }, PICK_FOCUS_GRACE_MS);
  });

  const end = useCallback(() => {
    clearTimeout(focusTimer.current);
    window.removeEventListener("focus", onFocus.current);
    release.current?.();
    release.current = null;
  }, []);

  useEffect(() => {
    const el = input.current;
    el?.addEventListener("cancel", end);
    return () => {
      el?.removeEventListener("cancel", end);
      end();
    };
  }, [end]);

  const open = useCallback(() => {
    if (disabled || !input.current) return;
    end();
    release.current = acquire();
    window.addEventListener("focus", onFocus.current);
    input.current.click();
  }, [acquire, disabled, end]);

  return (
    <span className="file-transfer">
      <input
        ref={input}
        type="file"
        multiple
        hidden
        tabIndex={-1}
        aria-hidden="true"
        onChange={(e) => {
          const files = [...(e.currentTarget.files ?? [])];
          end();
          if (files.length > 0) onSelect(files);
          e.currentTarget.value = "";
        }}
      />
      {children ? (
        children(open)
      ) : (
        <IconButton
          shape="circle"
          className="icon-button file-button"
          aria-label="添加文件"
          title="添加 图片/音频/视频 或其他文件"
          disabled={disabled}
          onClick={open}
        >
          <Paperclip size={18} />
        </IconButton>
      )}
    </span>
  );
}
