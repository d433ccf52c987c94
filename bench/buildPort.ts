// The page of a build looks for the chat server on the port the build was
// configured with (VELMIO_TEST_SERVER_PORT, default 27800). Imported first by
// the benchmarks that drive the built program, so that the server they start
// listens where that page looks, also when the variable is not exported.
import { existsSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";

if (!process.env.VELMIO_TEST_SERVER_PORT) {
  const cache = join(process.env.BUILD_DIR ?? resolve(import.meta.dirname, "../build"), "CMakeCache.txt");
  const port = existsSync(cache)
    ? /^VELMIO_TEST_SERVER_PORT:\w+=(\d+)$/m.exec(readFileSync(cache, "utf8"))?.[1]
    : undefined;
  if (port) process.env.VELMIO_TEST_SERVER_PORT = port;
}
