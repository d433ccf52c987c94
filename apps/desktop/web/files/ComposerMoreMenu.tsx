import { useEffect, useId, useRef, useState } from "react";
import { Paperclip, Phone, Plus, ScanLine } from "lucide-react";
import { IconButton, MessageMenu } from "../core/ui";
import { FilePickerButton } from "./FilePickerButton";

export interface ComposerMoreMenuProps {
  disabled?: boolean;
  onSelect: (files: File[]) => void;
  onScreenshot: () => unknown;
  onCall: () => unknown;
  callLabel: string;
}

export function ComposerMoreMenu({
  disabled = false,
  onSelect,
  onScreenshot,
  onCall,
  callLabel,
}: ComposerMoreMenuProps) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLSpanElement>(null);
  const id = useId();

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  return (
    <FilePickerButton onSelect={onSelect} disabled={disabled}>
      {(openPicker) => (
        <span ref={anchor} className="composer-more">
          <IconButton
            shape="circle"
            className="icon-button composer-more-button"
            aria-label="更多消息操作"
            title="更多消息操作"
            aria-haspopup="menu"
            aria-expanded={open}
            aria-controls={open ? id : undefined}
            disabled={disabled}
            onClick={() => setOpen((o) => !o)}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                setOpen(true);
              }
            }}
          >
            <Plus size={18} />
          </IconButton>
          {open ? (
            <MessageMenu
              id={id}
              x={0}
              y={0}
              hasFile={false}
              anchor={anchor}
              label="更多消息操作"
              className="composer-actions-menu"
              onClose={() => {
                setOpen(false);
                anchor.current?.querySelector("button")?.focus();
              }}
              actions={[
                { label: "发送图片/文件", icon: Paperclip, run: openPicker },
                { label: "截取屏幕", icon: ScanLine, run: onScreenshot },
                { label: callLabel, icon: Phone, run: onCall },
              ]}
            />
          ) : null}
        </span>
      )}
    </FilePickerButton>
  );
}
