// What fetch's TypeError says when the network fails, in Chromium, WebKit and Firefox.
const FETCH_FAILURE = /Failed to fetch|Load failed|Could not connect|network connection was lost|NetworkError/i;

/**
 * The sentence a view shows for an error. Only the file service's calls
 * (`fileService` true) turn an unmapped server failure into the file-service
 * sentence; every other call falls back to its own text.
 */
export function errorText(error: unknown, fallback: string, fileService = false): string {
  const message = error instanceof Error ? error.message : "";
  const name = error instanceof Error ? error.name : "";
  if (message === "quote_unavailable") return "引用的原消息已撤回或不可访问，请取消引用后重新发送";
  // The platform names a failed decryption in `name`; a too-short chunk is refused before it.
  if (name === "OperationError" || message.includes("too small") || message.includes("OperationError")) {
    return "文件分片不完整，请让发送方重新发送";
  }
  if ((name === "TypeError" && FETCH_FAILURE.test(message)) || message.includes("Failed to fetch")) {
    return "网络连接失败，请检查网络后重试";
  }
  if (fileService && (message.startsWith("HTTP_") || message === "unauthorized"))
    return "文件服务请求失败，请重新登录后重试";
  if (message !== "" && /[\u3400-\u9fff]/u.test(message)) return message;
  return fallback;
}
