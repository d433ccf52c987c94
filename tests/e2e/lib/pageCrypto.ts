// The page's key and file crypto modules, bundled once and run inside a page of the real program
// through WebDriver (as `window.__velmioCrypto`), with the page's API base pointed at `apiBase`.
import { build } from "esbuild";
import { join } from "node:path";
import type { AppSession } from "./harness.ts";
import { repoRoot } from "./harness.ts";

const bundles = new Map<string, string>();

async function pageCryptoBundle(apiBase: string): Promise<string> {
  const cached = bundles.get(apiBase);
  if (cached) return cached;
  const out = await build({
    stdin: {
      contents: `import * as keys from "./core/deviceKeys.ts";
        import * as change from "./core/passwordChange.ts";
        import * as api from "./core/api.ts";
        import * as pow from "./core/pow.ts";
        import { errorText } from "./core/errorText.ts";
        import { blake3 } from "@noble/hashes/blake3.js";
        globalThis.__velmioCrypto = { keys, change, api, pow, errorText, blake3 };`,
      resolveDir: join(repoRoot, "apps/desktop/web"),
      loader: "ts",
    },
    bundle: true,
    format: "iife",
    write: false,
    define: { "import.meta.env": JSON.stringify({ VITE_VELMIO_API_BASE: apiBase }) },
    logLevel: "silent",
  });
  const code = out.outputFiles[0].text;
  bundles.set(apiBase, code);
  return code;
}

/** Puts the modules into the current page (again after every load). */
export async function injectPageCrypto(app: AppSession, apiBase: string): Promise<void> {
  await app.exec(await pageCryptoBundle(apiBase));
}
