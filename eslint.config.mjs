// ESLint over every TypeScript folder: the page, the test server, the
// end-to-end tests, the benchmarks and the code generator. Type-aware rules
// read each folder's own tsconfig.json.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The page modules that speak to the shell. Everything else reaches the shell
// through them, so that views never hold the transport.
const shellBridges = [
  "apps/desktop/web/chrome/desktopNotifications.ts",
  "apps/desktop/web/core/shellWindow.ts",
  "apps/desktop/web/conversations/shellCache.ts",
  "apps/desktop/web/core/appLock/lockModel.ts",
  "apps/desktop/web/core/device.ts",
  "apps/desktop/web/core/deviceKeys/identity.ts",
  "apps/desktop/web/core/lan/desktopLan.ts",
  "apps/desktop/web/core/lan/nativePeer.ts",
  "apps/desktop/web/files/shellFiles.ts",
];

// Test code: the tests and the helpers they share (fakes, fixtures, test roots), which carry the
// `.testkit` suffix and sit beside the tests that use them.
const testCode = ["**/*.test.{ts,tsx,mts}", "**/*.testkit.{ts,tsx,mts}"];

// Product code never imports test code, so that no helper can reach the bundle.
const noTestkitImport = {
  regex: "\\.testkit(\\.[jt]sx?)?$",
  message: "Test helpers (*.testkit) are for tests and benchmarks only; product code must not import them.",
};

export default tseslint.config(
  {
    ignores: [
      "**/node_modules/**",
      "**/dist/**",
      "build/**",
      "build-*/**",
      "test-artifacts/**",
      "**/generated/**",
      "**/*_pb.ts",
      "tests/unit/**",
      "libs/*",
      "!libs/wire",
    ],
  },
  {
    files: ["**/*.{js,mjs}"],
    extends: [js.configs.recommended],
    languageOptions: { globals: globals.node },
    rules: { "no-empty": ["error", { allowEmptyCatch: true }] },
  },
  {
    files: ["**/*.{ts,tsx,mts}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommendedTypeChecked],
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    rules: {
      // Unused names are the compilers' job (noUnusedLocals / noUnusedParameters);
      // `_` marks a parameter kept for its position.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      // The shell rejects with a plain string (its error text), and the page passes such values on.
      "@typescript-eslint/prefer-promise-reject-errors": "off",
      "@typescript-eslint/only-throw-error": "off",
      // An async stand-in for an async interface (fakes, handlers) needs no await.
      "@typescript-eslint/require-await": "off",
      // An empty catch ignores a failure that changes nothing (a process already gone, a missing file).
      "no-empty": ["error", { allowEmptyCatch: true }],
      // React ignores what an event handler returns, so async handlers are fine as props.
      "@typescript-eslint/no-misused-promises": ["error", { checksVoidReturn: { attributes: false } }],
      // String(x) of parsed JSON is the intended coercion of a field of unknown type.
      "@typescript-eslint/no-base-to-string": ["error", { checkUnknown: false }],
      // node:test's describe/it return promises that the runner itself awaits.
      "@typescript-eslint/no-floating-promises": [
        "error",
        {
          allowForKnownSafeCalls: [
            { from: "package", package: "node:test", name: ["describe", "it", "test", "suite", "before", "after"] },
          ],
        },
      ],
    },
  },
  {
    files: ["apps/desktop/web/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    languageOptions: { globals: globals.browser },
    // The classic hook rules; the React Compiler's own rules (refs read in render,
    // setState in effects, ...) target a compiler this page does not use.
    rules: { "react-hooks/rules-of-hooks": "error", "react-hooks/exhaustive-deps": "error" },
  },
  {
    files: testCode,
    rules: {
      // Tests read parsed JSON replies and mocks as `any` and assert on them.
      "@typescript-eslint/no-unsafe-assignment": "off",
      "@typescript-eslint/no-unsafe-member-access": "off",
      "@typescript-eslint/no-unsafe-argument": "off",
      "@typescript-eslint/no-unsafe-call": "off",
      "@typescript-eslint/no-unsafe-return": "off",
      // Fakes hand out objects that call back into the fake itself.
      "@typescript-eslint/no-this-alias": "off",
      // expect(fake.method).toHaveBeenCalled() passes a method without calling it.
      "@typescript-eslint/unbound-method": "off",
    },
  },
  {
    files: ["apps/desktop/web/**/*.{ts,tsx}", "tools/test-server/src/**/*.ts"],
    ignores: testCode,
    rules: { "no-restricted-imports": ["error", { patterns: [noTestkitImport] }] },
  },
  {
    files: ["apps/desktop/web/**/*.{ts,tsx}"],
    ignores: [...shellBridges, ...testCode, "apps/desktop/web/core/ipc/**"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            noTestkitImport,
            {
              regex: "(^|/)ipc/client$",
              message: "Only the shell bridge modules speak to the shell; call the bridge instead.",
            },
          ],
        },
      ],
    },
  },
  {
    files: ["apps/desktop/web/core/voice/mp3Encoder.ts", "apps/desktop/web/files/voiceRecorder.ts"],
    rules: {
      // recorder-core ships untyped (`any`); these two modules are its typed wrapper.
      "@typescript-eslint/no-unsafe-assignment": "off",
      "@typescript-eslint/no-unsafe-member-access": "off",
      "@typescript-eslint/no-unsafe-call": "off",
    },
  },
  {
    files: ["tools/**/*.{ts,mts}", "tests/e2e/**/*.{ts,mts}", "bench/**/*.{ts,mts}"],
    languageOptions: { globals: globals.node },
    rules: {
      // These read untyped JSON and thrown values and coerce them with String() on purpose.
      "@typescript-eslint/no-base-to-string": "off",
    },
  },
);
