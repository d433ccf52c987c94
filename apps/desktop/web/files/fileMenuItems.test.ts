import { describe, expect, it, vi } from "vitest";
import { fileOf } from "../core/fixtures.testkit";
import type { AttachmentHandle, AttachmentState } from "./FileAttachment";
import { fileMessageItems, transferRowItems } from "./fileMenuItems";
import type { TransferRecord } from "./transfers";

function handle(state: Partial<AttachmentState> = {}, bytes = "bytes"): AttachmentHandle {
  return {
    readBlob: vi.fn(async () => new Blob([bytes])),
    open: vi.fn(async () => undefined),
    save: vi.fn(async () => undefined),
    reveal: vi.fn(async () => undefined),
    cancel: vi.fn(),
    getState: () => ({ loading: false, local: false, failed: false, ...state }),
  };
}
const labels = (items: { label: string }[]) => items.map((i) => i.label);
const item = (items: { label: string; run: () => unknown }[], label: string) => items.find((i) => i.label === label)!;

describe("a file message's own items", () => {
  const file = fileOf("report.pdf", "application/pdf");

  it.each<[string, AttachmentHandle | undefined, string[]]>([
    ["without a mounted view", undefined, []],
    ["while it loads", handle({ loading: true }), ["取消下载"]],
    ["not stored on this device", handle(), ["打开", "复制", "另存为"]],
    ["stored on this device", handle({ local: true }), ["打开", "复制", "另存为", "打开文件所在目录"]],
  ])("%s", (_, h, expected) => {
    expect(labels(fileMessageItems(file, () => h))).toEqual(expected);
  });

  it("views media instead of opening it", () => {
    expect(labels(fileMessageItems(fileOf("a.png", "image/png"), () => handle()))[0]).toBe("查看");
  });

  it("copying looks the view up when chosen: gone, it asks to retry; replaced, it reads the new one", async () => {
    const copy = vi.fn(async (_f: unknown, blob: () => Promise<Blob>) => void (await blob()));
    const first = handle();
    let current: AttachmentHandle | undefined = first;
    const items = fileMessageItems(file, () => current, copy);

    current = undefined;
    expect(() => item(items, "复制").run()).toThrow("文件尚未准备好，请重试");
    expect(copy).not.toHaveBeenCalled();

    const second = handle();
    current = second;
    await item(items, "复制").run();
    expect(copy).toHaveBeenCalledWith(file, expect.any(Function));
    expect(second.readBlob).toHaveBeenCalledTimes(1);
    expect(first.readBlob).not.toHaveBeenCalled();
  });
});

describe("an upload row's items", () => {
  const record = (status: TransferRecord["status"]): TransferRecord => ({
    id: "t",
    conversationId: "c1",
    filename: "a.bin",
    size: 10,
    transferred: 0,
    speed: 0,
    status,
    outgoing: true,
    error: "",
    pause: vi.fn(),
    resume: vi.fn(),
    retry: vi.fn(),
    cancel: vi.fn(),
  });

  it.each<[TransferRecord["status"], string[]]>([
    ["上传中", ["暂停上传", "取消上传"]],
    ["已暂停", ["继续上传", "取消发送"]],
    ["失败", ["继续上传", "取消发送"]],
    ["等待发送", ["取消发送"]],
  ])("%s offers %j, none of them drawn as danger", (status, expected) => {
    const items = transferRowItems(record(status));
    expect(labels(items)).toEqual(expected);
    expect(items.filter((i) => i.danger)).toEqual([]);
  });

  it("offers nothing once the record has left the registry", () => {
    expect(transferRowItems(undefined)).toEqual([]);
  });
});
