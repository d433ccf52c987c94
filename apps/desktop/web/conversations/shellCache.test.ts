import { describe, expect, it, vi } from "vitest";
import type { ArgsJsonText } from "../core/ipc/argsJson";
import { invokeJson } from "../core/ipc/client";
import { shellCacheSender } from "./shellCache";

vi.mock("../core/ipc/client", () => ({ invokeJson: vi.fn(async () => null) }));

describe("shellCacheSender", () => {
  it("posts the store's exact text to cache_messages, a seq above 2^53 unrounded", async () => {
    const exact = '{"userId":"u1","messages":[{"seq":9007199254740993,"id":"m"}]}' as ArgsJsonText<"cache_messages">;
    await shellCacheSender(exact);
    expect(vi.mocked(invokeJson).mock.calls).toEqual([["cache_messages", exact]]);
  });
});
