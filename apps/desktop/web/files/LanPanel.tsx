// The LAN devices panel: announces this device while open, lists the devices
// the server reports as visible, sends chosen files to the selected one and
// shows the engine's transfers with their actions.
import {
  ArrowDown,
  ArrowUp,
  CircleCheck,
  CircleX,
  FolderOpen,
  Laptop,
  Monitor,
  MonitorSmartphone,
  Radar,
  Smartphone,
} from "lucide-react";
import { useEffect, useRef, useState, useSyncExternalStore, type ChangeEvent } from "react";
import { apiRequest } from "../core/api";
import { lanEngine, type LanTransfer } from "../core/lan/lanEngine";
import type { LanDevice } from "../core/records";
import { formatSize } from "../core/text";
import { ActionCard, Button, EmptyState, Modal, ModalBody, Notice, SelectionOption } from "../core/ui";
import "./lanPanel.css";

export interface LanPanelProps {
  shown: boolean;
  online: boolean;
  onBack: () => void;
}

const lanRefreshMs = 5_000;
const DEVICES_FAILED = "获取设备失败，请检查服务器连接";

/** A monitor for the web, a laptop for desktop systems, a phone for anything else. */
function PlatformIcon({ platform }: { platform: string }) {
  if (platform === "WEB") return <Monitor size={18} />;
  if (platform === "WINDOWS" || platform === "MACOS" || platform === "LINUX") return <Laptop size={18} />;
  return <Smartphone size={18} />;
}

const finished = (t: LanTransfer) => t.status === "已完成" || t.status === "已取消" || t.status === "失败";
const failedLooking = (t: LanTransfer) => t.status === "已取消" || t.status === "失败";
const deviceLine = (d: LanDevice) => `${d.displayName} · ${d.platform}`;

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : "";
}

function TaskCard({ transfer: t, peerName }: { transfer: LanTransfer; peerName: string }) {
  const done = finished(t);
  const speed = t.status === "传输中" ? ` · ${formatSize(t.speed)}/s` : "";
  return (
    <li className="lan-task">
      <span className="lan-task-icon" aria-hidden="true">
        {t.outgoing ? <ArrowUp size={18} /> : <ArrowDown size={18} />}
      </span>
      <div className="lan-task-body">
        <strong className="lan-task-name">{t.filename}</strong>
        <small>
          {t.outgoing ? "发送" : "接收"} · {peerName}
        </small>
        {done ? null : <progress className="lan-task-progress" max={Math.max(t.size, 1)} value={t.transferred} />}
        <small className="lan-task-meta">
          {t.status} · {formatSize(t.transferred)} / {formatSize(t.size)}
          {speed}
        </small>
        {t.error ? <Notice tone="danger">{t.error}</Notice> : null}
        <div className="direct-progress-actions lan-task-actions">
          {t.accept ? (
            <Button size="small" onClick={t.accept}>
              接收
            </Button>
          ) : null}
          {done ? null : (
            <Button size="small" variant="secondary" onClick={() => lanEngine.cancelLanTransfer(t.id)}>
              {t.accept ? "拒绝" : "取消"}
            </Button>
          )}
          {t.save ? (
            <Button size="small" onClick={t.save}>
              保存到本机
            </Button>
          ) : null}
          {done ? (
            <Button size="small" variant="danger" onClick={() => lanEngine.removeLanTransfer(t.id)}>
              移除记录与临时文件
            </Button>
          ) : null}
        </div>
        {t.save ? (
          <p className="lan-task-hint">已接收到浏览器临时存储，点击保存导出。移除记录会清理临时文件。</p>
        ) : null}
      </div>
      {done ? (
        <span className={failedLooking(t) ? "lan-task-state err" : "lan-task-state"} aria-label={t.status}>
          {failedLooking(t) ? <CircleX size={18} /> : <CircleCheck size={18} />}
        </span>
      ) : null}
    </li>
  );
}

export function LanPanel({ shown, online, onBack }: LanPanelProps) {
  const [devices, setDevices] = useState<LanDevice[]>([]);
  const [selected, setSelected] = useState("");
  const [error, setError] = useState("");
  const transfers = useSyncExternalStore(lanEngine.subscribeLanTransfers, lanEngine.getLanTransfers);
  const input = useRef<HTMLInputElement | null>(null);
  const mounted = useRef(true);
  const supported = lanEngine.supported();

  useEffect(() => {
    mounted.current = true;
    void lanEngine.sweepLanStorage();
    return () => {
      mounted.current = false;
    };
  }, []);

  // Closing or hiding the panel only stops this cycle: the engine keeps the visibility it was last
  // given, so the transfers under way go on and show again when the panel reopens.
  useEffect(() => {
    if (!shown) {
      setDevices([]);
      return undefined;
    }
    let current = true;
    let running = false;
    const refresh = async () => {
      if (running) return;
      running = true;
      try {
        lanEngine.setLanVisible(online);
        if (!online) return setDevices([]);
        const presence = await apiRequest<{ visible?: unknown }>("/lan/presence", {
          method: "POST",
          body: { visible: true },
        });
        if (presence?.visible !== true) throw new Error("presence refused");
        const reply = await apiRequest<{ devices?: unknown }>("/lan/devices");
        if (!current) return;
        setDevices(Array.isArray(reply?.devices) ? (reply.devices as LanDevice[]) : []);
        setError("");
      } catch {
        if (current) setError(DEVICES_FAILED);
      } finally {
        running = false;
      }
    };
    void refresh();
    const timer = setInterval(() => void refresh(), lanRefreshMs);
    return () => {
      current = false;
      clearInterval(timer);
    };
  }, [shown, online]);

  const target = devices.find((d) => d.deviceId === selected);
  const canSend = online && target !== undefined;

  const send = async (event: ChangeEvent<HTMLInputElement>) => {
    const files = [...(event.currentTarget.files ?? [])];
    event.currentTarget.value = "";
    if (!target) return;
    for (const file of files) {
      try {
        await lanEngine.sendLanFile(file, target.deviceId);
      } catch (failure) {
        if (mounted.current) setError(messageOf(failure) || "无法开始传输");
        return;
      }
    }
  };

  const peerName = (deviceId: string) => devices.find((d) => d.deviceId === deviceId)?.name ?? "对方设备";

  return (
    <Modal
      open={shown}
      title="局域网传输"
      description="设备间点对点直传，文件不经过服务器"
      icon={<MonitorSmartphone size={20} />}
      size="lan"
      mobile="fullscreen"
      className="lan-panel"
      onClose={onBack}
    >
      <ModalBody className="lan-body">
        {supported ? null : <Notice tone="danger">当前环境不支持直传或流式存储，请使用 HTTPS 和新版浏览器。</Notice>}
        {online ? null : <Notice>等待服务器连接…</Notice>}
        {error ? <Notice tone="danger">{error}</Notice> : null}
        <h3 className="lan-section-title">
          <Radar size={15} aria-hidden="true" />
          在线设备
        </h3>
        {devices.length > 0 ? (
          <div className="lan-devices">
            {devices.map((d) => (
              <SelectionOption
                key={d.deviceId}
                title={d.name}
                description={deviceLine(d)}
                leading={<PlatformIcon platform={d.platform} />}
                selected={d.deviceId === selected}
                onClick={() => setSelected(d.deviceId)}
              />
            ))}
          </div>
        ) : (
          <EmptyState
            title="暂无可见设备"
            description={online ? "请在另一台设备打开局域网传输界面。" : "连接服务器后，这里会显示可互传的设备。"}
          />
        )}
        <ActionCard
          title="选择文件"
          icon={<FolderOpen size={20} />}
          description={!online ? "连接服务器后才能发送" : target ? `发送给 ${deviceLine(target)}` : "先选择一台设备"}
          disabled={!canSend}
          onClick={() => input.current?.click()}
        />
        <input
          ref={input}
          type="file"
          multiple
          hidden
          disabled={!canSend}
          aria-label="选择要发送的文件"
          onChange={(event) => void send(event)}
        />
        {transfers.length > 0 ? (
          <>
            <h3 className="lan-section-title">传输任务</h3>
            <ul className="lan-tasks" aria-label="传输记录">
              {transfers.map((t) => (
                <TaskCard key={t.id} transfer={t} peerName={peerName(t.deviceId)} />
              ))}
            </ul>
          </>
        ) : null}
      </ModalBody>
    </Modal>
  );
}
