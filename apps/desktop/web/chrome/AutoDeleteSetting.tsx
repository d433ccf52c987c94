import { useId, useRef, useState } from "react";
import { Notice } from "../core/ui";

const AUTO_DELETE_STOPS = ["关闭", "1天", "1周", "1月"] as const;

/** The auto-delete choice: shown and moved, never stored or sent; a chosen period shows that it is not offered yet. */
export function AutoDeleteSetting({ title }: { title: string }) {
  const [position, setPosition] = useState(0);
  const [notice, setNotice] = useState(false);
  const changed = useRef(false);
  const headingId = useId();
  const settle = () => {
    if (!changed.current) return;
    changed.current = false;
    setNotice(true);
  };
  const percent = (position / (AUTO_DELETE_STOPS.length - 1)) * 100;
  return (
    <div className="settings-auto-delete">
      <section className="settings-auto-delete-panel" aria-labelledby={headingId}>
        <div className="settings-auto-delete-head">
          <strong id={headingId}>{title}</strong>
          <small>包括聊天记录和文件</small>
        </div>
        <div className="settings-auto-delete-slider" style={{ ["--auto-delete-fill" as string]: `${percent}%` }}>
          <span className="settings-auto-delete-track" aria-hidden="true">
            <span className="settings-auto-delete-fill" />
            {AUTO_DELETE_STOPS.map((stop, i) => (
              <span
                key={stop}
                className={`settings-auto-delete-marker ${i < position ? "before" : i === position ? "current" : "after"}`}
                style={{ left: `${(i / (AUTO_DELETE_STOPS.length - 1)) * 100}%` }}
              />
            ))}
          </span>
          <input
            type="range"
            min={0}
            max={AUTO_DELETE_STOPS.length - 1}
            step={1}
            value={position}
            aria-label={`多久以后${title}`}
            aria-valuetext={AUTO_DELETE_STOPS[position]}
            onChange={(e) => {
              const next = Number(e.target.value);
              setPosition(next);
              setNotice(false);
              changed.current = next !== 0;
            }}
            onPointerUp={settle}
            onKeyUp={settle}
            onBlur={settle}
          />
        </div>
        <div className="settings-auto-delete-labels" aria-hidden="true">
          {AUTO_DELETE_STOPS.map((stop) => (
            <span key={stop}>{stop}</span>
          ))}
        </div>
      </section>
      {notice ? <Notice tone="info">自动删除功能尚未上线，敬请期待。</Notice> : null}
    </div>
  );
}
