const BASE64URL_TEXT = /^[A-Za-z0-9_-]*$/;

/** Unpadded base64url of the bytes. */
export function base64UrlEncode(bytes: Uint8Array): string {
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** The bytes of unpadded (or padded) base64url text; anything else fails. */
export function base64UrlDecode(text: string): Uint8Array {
  const body = text.replace(/=+$/, "");
  if (!BASE64URL_TEXT.test(body) || body.length % 4 === 1 || text.length - body.length > 2) {
    throw new SyntaxError("invalid base64url text");
  }
  const binary = atob(body.replace(/-/g, "+").replace(/_/g, "/") + "=".repeat((4 - (body.length % 4)) % 4));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
