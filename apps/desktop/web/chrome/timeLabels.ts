const dayMs = 86_400_000;
const weekdays = ["日", "一", "二", "三", "四", "五", "六"];

function parse(text: string | null | undefined): Date | null {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? new Date(ms) : null;
}

function startOfToday(now: Date): number {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

function clock(date: Date): string {
  return `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
}

/** The short time of a sidebar row: clock today, "昨天", a weekday, month and day, or a full date. */
export function conversationTimeLabel(text: string | null | undefined, now: Date = new Date()): string {
  const date = parse(text);
  if (!date) return "";
  const t = date.getTime();
  const midnight = startOfToday(now);
  if (t >= midnight) return clock(date);
  if (t >= midnight - dayMs) return "昨天";
  if (t >= midnight - 6 * dayMs) return `周${weekdays[date.getDay()]}`;
  if (date.getFullYear() === now.getFullYear()) return `${date.getMonth() + 1}月${date.getDate()}日`;
  return `${date.getFullYear()}/${date.getMonth() + 1}/${date.getDate()}`;
}

/** The text of a time separator in the message list. */
export function messageTimeLabel(text: string | null | undefined, now: Date = new Date()): string {
  const date = parse(text);
  if (!date) return "";
  const t = date.getTime();
  const midnight = startOfToday(now);
  const time = clock(date);
  if (t >= midnight) return time;
  if (t >= midnight - dayMs) return `昨天 ${time}`;
  if (t >= midnight - 6 * dayMs) return `周${weekdays[date.getDay()]} ${time}`;
  const monthDay = `${date.getMonth() + 1}月${date.getDate()}号 ${time}`;
  if (date.getFullYear() === now.getFullYear()) return monthDay;
  return `${date.getFullYear()}年${monthDay}`;
}
