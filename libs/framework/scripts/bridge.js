// The page's end of IPC, installed before any page script runs: the per-run
// invoke key, the window's label, and the event listeners' handlers by id.
// The shell writes the key and the label (as JSON strings) in place of the
// two upper-case names below.
Object.defineProperty(window, "__VELMIO_IPC__", {
  value: Object.freeze({
    key: VELMIO_KEY,
    label: VELMIO_LABEL,
    handlers: new Map(),
    /** @param {string} event @param {number} id @param {unknown} payload */
    deliver(event, id, payload) {
      const h = this.handlers.get(id);
      if (h) h(payload, event);
    },
  }),
});
