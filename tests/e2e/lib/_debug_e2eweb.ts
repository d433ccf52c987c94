import { startApp, velmioBin, waitFor, xGeometry } from "./harness.ts";
import { startPageServer, waitForLoginReady, visibleWindow, MAIN_TITLE, xdotool, netWmState, sleep } from "./web.ts";
const log = (...a: unknown[]) => console.error(new Date().toISOString().slice(11, 23), ...a);
const server = await startPageServer();
const app = await startApp({ bin: velmioBin });
const id = await waitFor("main", () => visibleWindow(MAIN_TITLE), 20000);
await waitForLoginReady(app);
await app.exec("window.__d = []; document.addEventListener('mousedown', e => window.__d.push(e.detail + ':' + e.button), true)");
const g = await xGeometry(id);
for (const delay of ["80", "200"]) {
  await xdotool("mousemove", "--sync", String(g.x + 300), String(g.y + 20));
  await xdotool("click", "--repeat", "2", "--delay", delay, "1");
  await sleep(800);
  log(delay, await app.exec("return window.__d"), await netWmState(id));
  await app.exec("window.__d = []");
}
// manual press/release pairs
await xdotool("mousemove", "--sync", String(g.x + 300), String(g.y + 20));
await xdotool("mousedown", "1"); await xdotool("mouseup", "1"); await sleep(60); await xdotool("mousedown", "1"); await xdotool("mouseup", "1");
await sleep(800);
log("manual", await app.exec("return window.__d"), await netWmState(id));
await app.stop();
await server.close();
