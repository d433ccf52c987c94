const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/**
 * The text with every lone surrogate replaced by U+FFFD, so it can be percent-encoded or cut and
 * encoded as UTF-8 without an exception or a half character.
 */
export function toWellFormed(text: string): string {
  return text.replace(LONE_SURROGATE, "\uFFFD");
}

/** At most `max` UTF-16 units of the text, never ending inside a surrogate pair, and well formed. */
export function cutText(text: string, max: number): string {
  let end = Math.max(0, Math.min(max, text.length));
  const isHigh = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
  const isLow = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;
  if (end > 0 && end < text.length && isHigh(text.charCodeAt(end - 1)) && isLow(text.charCodeAt(end))) end -= 1;
  return toWellFormed(text.slice(0, end));
}

/** One URL path segment or query value: percent-encoded, a lone surrogate as U+FFFD. */
export const urlComponent = (value: string): string => encodeURIComponent(toWellFormed(value));

/** The first character (code point) of the text, never half a surrogate pair. */
export function firstCharacter(text: string): string {
  const first = text.codePointAt(0);
  return first === undefined ? "" : toWellFormed(String.fromCodePoint(first));
}

/** The text with its middle cut to an ellipsis when it holds more than `max` code points. */
export function middleEllipsis(text: string, max = 40): string {
  const points = Array.from(text);
  if (points.length <= max) return text;
  const keep = Math.max(1, Math.floor((max - 3) / 2));
  return points.slice(0, keep).join("") + "..." + points.slice(points.length - keep).join("");
}

/** A byte count in decimal units, from KB up. */
export function formatSize(bytes: number): string {
  const units = ["KB", "MB", "GB", "TB"];
  let v = Math.max(0, Number.isFinite(bytes) ? bytes : 0) / 1000;
  let unit = 0;
  while (v >= 1000 && unit < units.length - 1) {
    v /= 1000;
    unit += 1;
  }
  const decimals = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${v.toFixed(decimals)} ${units[unit]}`;
}

/**
 * C0 and C1 controls, DEL, and the bidi controls that reorder the text around them, so that a name
 * displays as another ("\u202Egpj.exe" shows as "exe.jpg"): the characters the shell's file store
 * refuses in a name.
 */
// eslint-disable-next-line no-control-regex -- the controls are what it takes out
const REFUSED_IN_FILE_NAMES = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

/** A file name from a peer or the server as it may be shown and proposed: without refused characters. */
export const cleanFileName = (name: string): string => toWellFormed(name).replace(REFUSED_IN_FILE_NAMES, "");
