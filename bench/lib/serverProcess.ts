// The demo chat server in a Node process of its own, as a deployed server would run beside the
// program: the bench's own process (the WebDriver client, the samplers) takes none of its time.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { repoRoot } from "../../tests/e2e/lib/harness.ts";
import { PAGE_API_PORT, waitForFreePort } from "../../tests/e2e/lib/web.ts";

export interface ServerProcess {
  /** e.g. http://127.0.0.1:27800/api/v1 */
  apiBase: string;
  close(): Promise<void>;
}

/** Starts tools/test-server on the port the page is built for; resolves once it listens. */
export async function startServerProcess(port = PAGE_API_PORT, startTimeoutMs = 60_000): Promise<ServerProcess> {
  await waitForFreePort(port);
  const child = spawn(
    process.execPath,
    [
      "--import",
      "tsx",
      join(repoRoot, "tools/test-server/src/main.ts"),
      "--port",
      String(port),
      "--pow-difficulty",
      "8",
    ],
    { cwd: repoRoot, stdio: ["ignore", "pipe", "inherit"] },
  );
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  const apiBase = await new Promise<string>((resolve, reject) => {
    let text = "";
    const timer = setTimeout(
      () => reject(new Error(`the test server did not start within ${startTimeoutMs} ms`)),
      startTimeoutMs,
    );
    child.stdout.on("data", (d: Buffer) => {
      text += d.toString();
      const base = /Velmio test server on (\S+)/.exec(text)?.[1];
      if (base) {
        clearTimeout(timer);
        resolve(base);
      }
    });
    void exited.then(() => {
      clearTimeout(timer);
      reject(new Error(`the test server exited: ${text}`));
    });
  });
  child.stdout.resume();
  return {
    apiBase,
    close: async () => {
      child.kill("SIGTERM");
      await exited;
    },
  };
}
