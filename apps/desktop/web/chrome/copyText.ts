/**
 * Writes a text to the clipboard with the Clipboard API, or, where that is missing, through a hidden
 * text field and the document's copy command. A refused command counts as a failure. The field goes
 * into `container` (the document's body by default) and the focus returns to where it was.
 */
export async function copyText(text: string, container: HTMLElement | null = null): Promise<void> {
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clipboard && typeof clipboard.writeText === "function") {
    await clipboard.writeText(text);
    return;
  }
  const focused = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.setAttribute("aria-hidden", "true");
  field.style.position = "fixed";
  field.style.top = "0";
  field.style.left = "0";
  field.style.opacity = "0";
  (container ?? document.body).appendChild(field);
  try {
    field.select();
    if (!document.execCommand("copy")) throw new Error("copy refused");
  } finally {
    field.remove();
    focused?.focus({ preventScroll: true });
  }
}
