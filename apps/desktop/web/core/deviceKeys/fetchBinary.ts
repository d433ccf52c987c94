import { apiBaseUrl, credentialsFor, getAccessToken, refreshSession } from "../api";

const TRANSFER_CANCELLED_TEXT = "传输已取消";

/**
 * An authenticated request for binary bodies (file chunks). Answers come back as responses, whatever
 * their status; a 401 leads to the API client's shared refresh and one retry.
 */
export async function fetchBinary(path: string, options: RequestInit = {}): Promise<Response> {
  const send = (token: string | null) => {
    const headers = new Headers(options.headers);
    if (token) headers.set("Authorization", `Bearer ${token}`);
    else headers.delete("Authorization");
    return fetch(apiBaseUrl + path, { ...options, headers, credentials: credentialsFor() });
  };
  const used = getAccessToken();
  const response = await send(used);
  if (response.status !== 401 || !used || options.signal?.aborted) return response;
  await response.body?.cancel().catch(() => undefined);
  // Another request may have refreshed meanwhile: then its token is used without a second refresh.
  if (getAccessToken() === used) await refreshSession();
  if (options.signal?.aborted) throw new DOMException(TRANSFER_CANCELLED_TEXT, "AbortError");
  return send(getAccessToken());
}
