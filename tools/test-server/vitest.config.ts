import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    // The login tests solve the real proof of work and the key tests run the real 600,000-round
    // password derivation; on two busy cores one of them can take many times its usual second.
    testTimeout: 120_000,
  },
});
