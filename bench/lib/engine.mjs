// How every benchmark starts the web engine, the program and its floors alike:
// as the program ships, with the engine's own renderer and compositing. The
// variables that change how the engine draws (every WEBKIT_* one, e.g. the
// end-to-end harness's WEBKIT_DISABLE_DMABUF_RENDERER=1, which moves the
// tree's memory by about 80 MiB and a scrolling frame's work by a third, and
// the GL ones) are removed from what the caller's environment passes on.
const DRAWING = /^(WEBKIT_|LIBGL_|GALLIUM_|MESA_)/;

/**
 * Overrides for a started program's environment: each drawing variable of
 * `base` mapped to `undefined` (removed, in the end-to-end harness's terms).
 * @param {NodeJS.ProcessEnv} [base]
 * @returns {Record<string, undefined>}
 */
export function engineEnv(base = process.env) {
  /** @type {Record<string, undefined>} */
  const out = { WEBKIT_DISABLE_DMABUF_RENDERER: undefined };
  for (const name of Object.keys(base)) if (DRAWING.test(name)) out[name] = undefined;
  return out;
}

/**
 * `base` with `engineEnv`'s variables removed and `extra` over it.
 * @param {Record<string, string>} extra
 * @param {NodeJS.ProcessEnv} [base]
 * @returns {NodeJS.ProcessEnv}
 */
export function engineProcessEnv(extra, base = process.env) {
  const env = { ...base };
  for (const name of Object.keys(engineEnv(base))) delete env[name];
  return { ...env, ...extra };
}
