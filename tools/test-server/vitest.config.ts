import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    // The login tests solve the real proof of work; on a loaded machine one of them can take
    // several times its usual second.
    testTimeout: 30_000,
  },
});
