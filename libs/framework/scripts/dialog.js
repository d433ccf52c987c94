// The page's alert() and confirm() as the native dialogs.
/** @param {unknown} m */
const text = (m) => (m === undefined ? "" : String(m));
/** @param {unknown} [message] */
window.alert = function alert(message) {
  call("plugin:dialog|message", { message: text(message) }).catch(() => {});
};
window.confirm = /** @type {any} */ (
  /** @param {unknown} [message] */
  async function confirm(message) {
    return call("plugin:dialog|confirm", { message: text(message) });
  }
);
