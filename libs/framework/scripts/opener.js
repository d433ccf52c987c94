// Links meant for a new window (target=_blank, or a Ctrl or Shift click) to
// web, mail and phone addresses open in the desktop's default program.
window.addEventListener("click", (e) => {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  const a = e
    .composedPath()
    .find(/** @returns {n is HTMLAnchorElement} */ (n) => n instanceof HTMLAnchorElement && !!n.getAttribute("href"));
  if (!a) return;
  if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
  let url;
  try {
    url = new URL(a.href);
  } catch {
    return;
  }
  if (["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) {
    e.preventDefault();
    call("plugin:opener|open_url", { url: url.href }).catch(() => {});
  }
});
