import { Pause, Play, RotateCcw, X } from "lucide-react";
import { IconButton } from "../core/ui";

export interface TransferOverlayProps {
  progress: number;
  paused?: boolean;
  failed?: boolean;
  onPause?: () => void;
  onResume?: () => void;
  onCancel?: () => void;
}

/** The progress strip across the bottom of a file card, with pause/resume/retry and cancel. */
export function TransferOverlay({
  progress,
  paused = false,
  failed = false,
  onPause,
  onResume,
  onCancel,
}: TransferOverlayProps) {
  const percent = Math.round(Math.min(1, Math.max(0, progress)) * 100);
  const resumable = paused || failed;
  const toggle = resumable ? onResume : onPause;
  const label = failed ? "重试" : paused ? "继续" : "暂停";
  const Icon = failed ? RotateCcw : paused ? Play : Pause;
  return (
    <div className="file-transfer-overlay" data-state={failed ? "failed" : paused ? "paused" : "active"}>
      <div className="file-transfer-controls">
        <span className="file-transfer-percent">{percent}%</span>
        {toggle ? (
          <IconButton aria-label={label} title={label} onClick={(e) => (e.stopPropagation(), toggle())}>
            <Icon size={15} />
          </IconButton>
        ) : null}
        {onCancel ? (
          <IconButton aria-label="终止" title="终止" onClick={(e) => (e.stopPropagation(), onCancel())}>
            <X size={15} />
          </IconButton>
        ) : null}
      </div>
      <div
        className="file-transfer-progress"
        role="progressbar"
        aria-label="文件传输进度"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <span style={{ transform: `scaleX(${percent / 100})` }} />
      </div>
    </div>
  );
}
