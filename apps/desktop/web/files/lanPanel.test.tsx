// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiRequest } from "../core/api.testkit";
import type { LanTransfer } from "../core/lan/lanEngine";
import { buttonByText, mount, pageText, settle, unmount } from "../core/dialogDom.testkit";
import { LanPanel } from "./LanPanel";

const engine = vi.hoisted(() => {
  let list: LanTransfer[] = [];
  const listeners = new Set<() => void>();
  return {
    set(next: LanTransfer[]) {
      list = next;
      for (const l of listeners) l();
    },
    lanEngine: {
      supported: vi.fn(() => true),
      sweepLanStorage: vi.fn(async () => undefined),
      setLanVisible: vi.fn(),
      sendLanFile: vi.fn(async (_file: File, _device: string) => undefined),
      cancelLanTransfer: vi.fn(),
      removeLanTransfer: vi.fn(),
      getLanTransfers: () => list,
      subscribeLanTransfers: (l: () => void) => {
        listeners.add(l);
        return () => listeners.delete(l);
      },
    },
  };
});
vi.mock("../core/lan/lanEngine", () => ({ lanEngine: engine.lanEngine }));

const desk = { deviceId: "d-desk", name: "Linux (desk)", displayName: "林舟", platform: "LINUX" };
const phone = { deviceId: "d-phone", name: "iPhone", displayName: "苏言", platform: "IOS" };
const web = { deviceId: "d-web", name: "Chrome", displayName: "林舟", platform: "WEB" };

/** Answers presence with `visible` and the device list with `devices`, from the next call on. */
function server(devices: unknown[], visible = true) {
  apiRequest.mockImplementation(async (path: string) =>
    path === "/lan/presence" ? { visible } : { devices: structuredClone(devices) },
  );
}
const calls = () => apiRequest.mock.calls.map((c) => String(c[0]));
const tick = () => act(async () => void (await vi.advanceTimersByTimeAsync(5_000)));
const card = () => buttonByText("选择文件" + (document.querySelector(".ui-action-card small")?.textContent ?? ""));
const input = () => document.querySelector<HTMLInputElement>('input[type="file"]')!;

async function choose(...files: File[]) {
  await act(async () => {
    Object.defineProperty(input(), "files", { value: files, configurable: true });
    input().dispatchEvent(new Event("change", { bubbles: true }));
  });
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  for (const fn of Object.values(engine.lanEngine)) if (vi.isMockFunction(fn)) fn.mockClear();
  engine.lanEngine.sendLanFile.mockImplementation(async () => undefined);
  engine.lanEngine.supported.mockReturnValue(true);
  engine.set([]);
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the device list", () => {
  it("offline: waits for the server, lists nothing, cannot send, and keeps the device hidden", async () => {
    await mount(<LanPanel shown online={false} onBack={() => undefined} />);
    expect(pageText()).toContain("等待服务器连接…");
    expect(pageText()).toContain("连接服务器后，这里会显示可互传的设备。");
    expect(card().disabled).toBe(true);
    expect(card().textContent).toContain("连接服务器后才能发送");
    expect(input().disabled).toBe(true);
    expect(engine.lanEngine.setLanVisible.mock.calls).toEqual([[false]]);
    expect(engine.lanEngine.sweepLanStorage).toHaveBeenCalledTimes(1);
    expect(apiRequest).not.toHaveBeenCalled();
  });

  it("online: announces itself, shows every listed device with its user and platform, and sends to the chosen one", async () => {
    server([desk, phone, web]);
    await mount(<LanPanel shown online onBack={() => undefined} />);
    await settle();
    expect(calls()).toEqual(["/lan/presence", "/lan/devices"]);
    expect(apiRequest.mock.calls[0][1]).toEqual({ method: "POST", body: { visible: true } });
    expect(engine.lanEngine.setLanVisible.mock.calls).toEqual([[true]]);
    const options = [...document.querySelectorAll(".lan-devices .ui-selection-option")];
    expect(options.map((o) => [o.querySelector("strong")!.textContent, o.querySelector("small")!.textContent])).toEqual(
      [
        ["Linux (desk)", "林舟 · LINUX"],
        ["iPhone", "苏言 · IOS"],
        ["Chrome", "林舟 · WEB"],
      ],
    );
    // A desktop system gets the laptop, the web a monitor, anything else a phone.
    expect(options.map((o) => o.querySelector("svg")!.getAttribute("class"))).toEqual([
      expect.stringContaining("lucide-laptop"),
      expect.stringContaining("lucide-smartphone"),
      expect.stringContaining("lucide-monitor"),
    ]);
    expect(card().disabled).toBe(true);
    expect(card().textContent).toContain("先选择一台设备");
    await act(async () => (options[0] as HTMLElement).click());
    expect(card().disabled).toBe(false);
    expect(card().textContent).toContain("发送给 林舟 · LINUX");
    await tick();
    expect(calls().length).toBe(4);
    expect(engine.lanEngine.setLanVisible.mock.calls).toEqual([[true], [true]]);
  });

  it("an empty list online asks to open the panel on the other device", async () => {
    server([]);
    await mount(<LanPanel shown online onBack={() => undefined} />);
    await settle();
    expect(pageText()).toContain("暂无可见设备");
    expect(pageText()).toContain("请在另一台设备打开局域网传输界面。");
  });

  it("never runs two refreshes at once", async () => {
    let answer: (value: unknown) => void = () => undefined;
    apiRequest.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    await mount(<LanPanel shown online onBack={() => undefined} />);
    await tick();
    await tick();
    expect(calls()).toEqual(["/lan/presence"]);
    server([desk]);
    await act(async () => answer({ visible: true }));
    await settle();
    expect(calls()).toEqual(["/lan/presence", "/lan/devices"]);
    await tick();
    expect(calls()).toEqual(["/lan/presence", "/lan/devices", "/lan/presence", "/lan/devices"]);
  });

  it.each([
    ["a refused presence", () => server([], false)],
    ["a failed presence", () => apiRequest.mockRejectedValue(new Error("HTTP_500"))],
    [
      "a failed device request",
      () =>
        apiRequest.mockImplementation(async (p: string) =>
          p === "/lan/presence" ? { visible: true } : Promise.reject(new Error("x")),
        ),
    ],
  ])("%s shows the failure and keeps the last list; the next success clears it", async (_, failing) => {
    server([desk]);
    await mount(<LanPanel shown online onBack={() => undefined} />);
    await settle();
    failing();
    await tick();
    expect(pageText()).toContain("获取设备失败，请检查服务器连接");
    expect(pageText()).toContain("Linux (desk)");
    server([phone]);
    await tick();
    expect(pageText()).not.toContain("获取设备失败");
    expect(pageText()).toContain("iPhone");
  });

  it("going offline empties the list and hides the device", async () => {
    server([desk]);
    const onBack = vi.fn();
    await mount(<LanPanel shown online onBack={onBack} />);
    await settle();
    expect(pageText()).toContain("Linux (desk)");
    await mount(<LanPanel shown online={false} onBack={onBack} />);
    await settle();
    expect(pageText()).not.toContain("Linux (desk)");
    expect(engine.lanEngine.setLanVisible.mock.calls.at(-1)).toEqual([false]);
    await mount(<LanPanel shown online onBack={onBack} />);
    await settle();
    expect(engine.lanEngine.setLanVisible.mock.calls.at(-1)).toEqual([true]);
  });
});

describe("closing the panel", () => {
  const running: LanTransfer = {
    id: "big",
    deviceId: "d-desk",
    filename: "big.bin",
    mime: "application/octet-stream",
    size: 200 * 1024 * 1024,
    transferred: 512 * 1024,
    speed: 3_000_000,
    outgoing: false,
    status: "传输中",
  };

  // Closing unmounts the panel (the chat view drops it, or the lock screen replaces the chat view);
  // hiding keeps it mounted with `shown` false. Neither may touch the engine.
  it.each<[string, () => Promise<void>]>([
    ["unmounted", () => unmount()],
    ["hidden", () => mount(<LanPanel shown={false} online onBack={() => undefined} />)],
  ])("%s, it stops refreshing and leaves the engine's visibility and transfers alone", async (_, close) => {
    server([desk]);
    engine.set([running]);
    await mount(<LanPanel shown online onBack={() => undefined} />);
    await settle();
    expect(engine.lanEngine.setLanVisible.mock.calls).toEqual([[true]]);
    await close();
    const requests = apiRequest.mock.calls.length;
    await tick();
    await tick();
    expect(engine.lanEngine.setLanVisible.mock.calls).toEqual([[true]]);
    expect(engine.lanEngine.cancelLanTransfer).not.toHaveBeenCalled();
    expect(apiRequest.mock.calls.length).toBe(requests);

    // Reopened, it shows the transfer that went on meanwhile and refreshes again.
    await act(async () => engine.set([{ ...running, transferred: 100 * 1024 * 1024 }]));
    await mount(<LanPanel shown online onBack={() => undefined} />);
    await settle();
    expect(document.querySelector(".lan-task-meta")?.textContent).toContain("传输中 · 105 MB / 210 MB");
    expect(engine.lanEngine.setLanVisible.mock.calls.at(-1)).toEqual([true]);
    expect(apiRequest.mock.calls.length).toBeGreaterThan(requests);
  });
});

describe("sending", () => {
  const files = () => [new File(["1"], "one"), new File(["2"], "two"), new File(["3"], "three")];

  it.each([
    [new Error("最多同时进行四个传输任务"), "最多同时进行四个传输任务"],
    ["请选择不超过 1.10 TB 的非空文件", "请选择不超过 1.10 TB 的非空文件"],
    [new Error(""), "无法开始传输"],
  ])("offers files one after another; when the second fails (%s) the third is not offered", async (failure, text) => {
    server([desk]);
    await mount(<LanPanel shown online onBack={() => undefined} />);
    await settle();
    await act(async () => (document.querySelector(".lan-devices .ui-selection-option") as HTMLElement).click());
    let release: () => void = () => undefined;
    engine.lanEngine.sendLanFile
      .mockImplementationOnce(() => new Promise<undefined>((resolve) => (release = () => resolve(undefined))))
      .mockImplementationOnce(() => Promise.reject(failure));
    await choose(...files());
    expect(engine.lanEngine.sendLanFile.mock.calls.map((c) => [c[0].name, c[1]])).toEqual([["one", "d-desk"]]);
    expect(input().value).toBe("");
    await act(async () => release());
    await settle();
    expect(engine.lanEngine.sendLanFile.mock.calls.map((c) => c[0].name)).toEqual(["one", "two"]);
    expect(pageText()).toContain(text);
  });
});

describe("transfer cards", () => {
  const base: LanTransfer = {
    id: "t",
    deviceId: "d-desk",
    filename: "报告.pdf",
    mime: "application/pdf",
    size: 2_000_000,
    transferred: 500_000,
    speed: 250_000,
    outgoing: true,
    status: "传输中",
  };
  const cardText = () => document.querySelector(".lan-task")!.textContent ?? "";
  const buttons = () => [...document.querySelectorAll(".lan-task-actions button")].map((b) => b.textContent);

  it.each<[string, Partial<LanTransfer>, string[], string]>([
    ["an outgoing transfer under way", {}, ["取消"], "传输中 · 500 KB / 2.00 MB · 250 KB/s"],
    [
      "an offer waiting for consent",
      { outgoing: false, status: "等待接收", transferred: 0, accept: () => undefined },
      ["接收", "拒绝"],
      "接收 · Linux (desk)",
    ],
    [
      "a received file",
      { outgoing: false, status: "已完成", transferred: 2_000_000, save: () => undefined },
      ["保存到本机", "移除记录与临时文件"],
      "已接收到浏览器临时存储，点击保存导出。移除记录会清理临时文件。",
    ],
    [
      "a failure",
      { status: "失败", error: "文件完整性校验失败", deviceId: "gone" },
      ["移除记录与临时文件"],
      "发送 · 对方设备",
    ],
  ])("%s shows its actions and lines", async (_, patch, actions, line) => {
    server([desk]);
    engine.set([{ ...base, ...patch }]);
    await mount(<LanPanel shown online onBack={() => undefined} />);
    await settle();
    expect(pageText()).toContain("传输任务");
    expect(buttons()).toEqual(actions);
    expect(cardText()).toContain(line);
    const done = ["已完成", "已取消", "失败"].includes(patch.status ?? base.status);
    expect(document.querySelector(".lan-task progress") === null).toBe(done);
    expect(document.querySelector(".lan-task-state")?.className ?? null).toBe(
      done ? (patch.status === "已完成" ? "lan-task-state" : "lan-task-state err") : null,
    );
  });

  it("reject, cancel and remove reach the engine with the transfer id", async () => {
    server([]);
    engine.set([{ ...base, id: "w", outgoing: false, status: "等待接收", accept: () => undefined }]);
    await mount(<LanPanel shown online onBack={() => undefined} />);
    await click("拒绝");
    expect(engine.lanEngine.cancelLanTransfer).toHaveBeenCalledWith("w");
    await act(async () => engine.set([{ ...base, id: "f", status: "已取消" }]));
    await click("移除记录与临时文件");
    expect(engine.lanEngine.removeLanTransfer).toHaveBeenCalledWith("f");
  });

  it("tells when the web view cannot transfer directly", async () => {
    engine.lanEngine.supported.mockReturnValue(false);
    await mount(<LanPanel shown online={false} onBack={() => undefined} />);
    expect(pageText()).toContain("当前环境不支持直传或流式存储，请使用 HTTPS 和新版浏览器。");
  });
});

const click = (text: string) => act(async () => buttonByText(text).click());
