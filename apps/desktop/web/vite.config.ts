import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";

// Test helpers (*.testkit.ts) are for tests and benchmarks; a build that reaches one fails
// instead of shipping it.
const noTestHelpers: Plugin = {
  name: "velmio-no-test-helpers",
  apply: "build",
  load(id) {
    if (/\.testkit\.[jt]sx?$/.test(id.split("?")[0] ?? id)) this.error(`a test helper reached the bundle: ${id}`);
    return null;
  },
};

// The shell embeds dist/ as one page, one script, one stylesheet and two
// workers (MP3 encoding and transfer hashing): keep the bundle to exactly those files.
export default defineConfig({
  plugins: [react(), noTestHelpers],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    // One script by design, served from memory by the shell, not over a network:
    // its size is not a loading cost to split for.
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        // The shell looks for exactly one stylesheet named after the entry.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  worker: {
    format: "es",
  },
  server: { port: 27704, strictPort: true },
  test: {
    environment: "node",
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**"],
    // The key-derivation and proof-of-work tests run the real work; on two busy cores one of
    // them can take many times its usual second.
    testTimeout: 120_000,
  },
});
