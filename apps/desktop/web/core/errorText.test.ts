import { describe, expect, it } from "vitest";
import { errorText } from "./errorText";

describe("errorText", () => {
  it.each([
    [new Error("quote_unavailable"), "引用的原消息已撤回或不可访问，请取消引用后重新发送"],
    [new Error("chunk too small"), "文件分片不完整，请让发送方重新发送"],
    [new Error("OperationError: x"), "文件分片不完整，请让发送方重新发送"],
    [new TypeError("Failed to fetch"), "网络连接失败，请检查网络后重试"],
    [new DOMException("", "OperationError"), "文件分片不完整，请让发送方重新发送"],
    [
      new DOMException("The operation failed for an operation-specific reason", "OperationError"),
      "文件分片不完整，请让发送方重新发送",
    ],
    [new TypeError("Load failed"), "网络连接失败，请检查网络后重试"],
    [new TypeError("Could not connect to the server."), "网络连接失败，请检查网络后重试"],
    [new TypeError("undefined is not a function"), "FALLBACK"],
    [new Error("磁盘已满"), "磁盘已满"],
    [new Error("something else"), "FALLBACK"],
    ["a plain string", "FALLBACK"],
    [null, "FALLBACK"],
  ])("%s", (error, text) => expect(errorText(error, "FALLBACK")).toBe(text));

  // A failed text send or recall is no file-service failure and asks nobody to sign in again.
  it.each([
    [new Error("HTTP_500"), "FALLBACK", "文件服务请求失败，请重新登录后重试"],
    [new Error("unauthorized"), "FALLBACK", "文件服务请求失败，请重新登录后重试"],
    [new Error("HTTP_404"), "FALLBACK", "文件服务请求失败，请重新登录后重试"],
  ])("%s reads as its own call's failure, and as the file service's only for file calls", (error, other, file) => {
    expect(errorText(error, "FALLBACK")).toBe(other);
    expect(errorText(error, "FALLBACK", true)).toBe(file);
  });
});
