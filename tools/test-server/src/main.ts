import { createTestServer } from "./server.js";
import { DEMO_ACCOUNTS } from "./store.js";

function option(name: string): string | undefined {
  const args = process.argv.slice(2);
  const index = args.indexOf(`--${name}`);
  if (index >= 0) return args[index + 1];
  const inline = args.find((a) => a.startsWith(`--${name}=`));
  return inline?.slice(name.length + 3);
}

function integer(name: string, fallback: number, min: number, max: number): number {
  const raw = option(name);
  if (raw === undefined) return fallback;
  const value = Number(raw);
  if (!Number.isInteger(value) || value < min || value > max) {
    console.error(`--${name} must be an integer from ${min} to ${max}, got "${raw}"`);
    process.exit(2);
  }
  return value;
}

const server = await createTestServer({
  port: integer("port", 27800, 0, 65535),
  powDifficulty: integer("pow-difficulty", 12, 0, 32),
});
console.log(`Velmio test server on ${server.apiBase} (WebSocket ${server.apiBase.replace(/^http/, "ws")}/ws)`);
console.log("Demo accounts (account / password / name):");
for (const account of DEMO_ACCOUNTS)
  console.log(`  ${account.accountNumber} / ${account.password} / ${account.displayName}`);

const stop = () => {
  void server.close().then(() => process.exit(0));
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
