// The seeded demo server of bench/crawl in a process of its own, as the real
// server is: the page code's work then overlaps the server's instead of
// taking turns with it. Sends where it listens and a signed-in demo user to
// the process that forked it, and ends when that one disconnects.
import { apiLogin, DEMO } from "../../tests/e2e/lib/web.ts";
import { startSeededServer } from "./seed.ts";

const sizes = JSON.parse(process.argv[2]) as { name: string; count: number }[];
const seeded = await startSeededServer(sizes, 0);
const user = await apiLogin(seeded.server, DEMO.a.account, DEMO.a.password);
process.send?.({ apiBase: seeded.server.apiBase, token: user.token, userId: user.userId });
process.on("disconnect", () => void seeded.server.close().then(() => process.exit(0)));
