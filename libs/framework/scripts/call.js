// Shared by the facility scripts: one JSON call over the transport; the
// answer's value, or a rejection with the error it carries.
const bridge = window.__VELMIO_IPC__;
/** @param {string} command @param {unknown} args @returns {Promise<unknown>} */
const call = (command, args) =>
  fetch("ipc://localhost/" + encodeURIComponent(command), {
    method: "POST",
    headers: { "content-type": "application/json", "x-velmio-invoke-key": bridge ? bridge.key : "" },
    body: JSON.stringify(args),
  }).then(async (r) => {
    const value = await r.json();
    if (!r.ok) throw value;
    return value;
  });
