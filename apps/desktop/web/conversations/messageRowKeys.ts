// Keyboard access to the rows of the message list. The list is a single tab stop; inside it the
// arrow keys move the focus from row to row (Home and End to the first and the last), and
// Shift+F10 or the context-menu key opens the focused row's menu.

/** Message rows (recalled ones included) and the rows of outgoing transfers. */
const rowSelector = "[data-message-id], [data-transfer-id]";

/** The row `target` is, when it is one of `list`'s rows itself (not a control inside it). */
export function rowOf(target: EventTarget | null, list: HTMLElement): HTMLElement | null {
  return target instanceof HTMLElement && target !== list && target.matches(rowSelector) && list.contains(target)
    ? target
    : null;
}

/** Whether a key press asks for the context menu of what has the focus. */
export function isMenuKey(e: { key: string; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }) {
  if (e.ctrlKey || e.altKey || e.metaKey) return false;
  return e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey);
}

/** The lowest row that shows in the list's viewport, else the last row. */
function lowestShown(list: HTMLElement, rows: HTMLElement[]): HTMLElement | undefined {
  const view = list.getBoundingClientRect();
  for (let i = rows.length - 1; i >= 0; i -= 1) {
    const r = rows[i].getBoundingClientRect();
    if (r.top < view.bottom && r.bottom > view.top) return rows[i];
  }
  return rows.at(-1);
}

/**
 * The row a navigation key moves the focus to, or null when the key is not one or leads nowhere.
 * From the list itself, any of them enters at `last` (the row that had the focus before) when it is
 * still there, else at the lowest row on screen; Home and End go to the ends.
 */
export function rowToFocus(
  list: HTMLElement,
  from: HTMLElement | null,
  key: string,
  last: HTMLElement | null,
): HTMLElement | null {
  if (!["ArrowUp", "ArrowDown", "Home", "End"].includes(key)) return null;
  const rows = [...list.querySelectorAll<HTMLElement>(rowSelector)];
  if (rows.length === 0) return null;
  if (key === "Home") return rows[0];
  if (key === "End") return rows[rows.length - 1];
  if (!from) return last && rows.includes(last) ? last : (lowestShown(list, rows) ?? null);
  const index = rows.indexOf(from);
  const next = rows[key === "ArrowUp" ? index - 1 : index + 1];
  return next ?? null;
}

/** Where a menu opened from the keyboard goes: at the lower left of the row's bubble. */
export function menuPoint(row: HTMLElement): { x: number; y: number } {
  const rect = (row.querySelector(".message-bubble") ?? row).getBoundingClientRect();
  return { x: rect.left, y: rect.bottom };
}
