// A chat client in a browser's page, made of the page's own modules (API
// calls and tokens, proof of work, the protobuf socket, the LAN engine) built
// for the browser: it signs in as its own user, keeps its device announced on
// the LAN while it is started, and its LAN engine signals through the
// server's socket as the program's does. A saved file is kept as
// `window.__lan.saved`; `window.__lan.engine` is the engine.
import { build } from "esbuild";
import { join } from "node:path";
import { repoRoot } from "./harness.ts";
import type { LanPage } from "./lanPages.ts";

/** How often the device is announced again, as the LAN panel does. */
const PRESENCE_MS = 5000;

async function clientBundle(apiBase: string): Promise<string> {
  const r = await build({
    stdin: {
      contents: `export { apiRequest, login } from "./api.ts";
                 export { fetchPowChallenge, solvePow } from "./pow.ts";
                 export { SocketClient } from "./socket.ts";
                 export { LanEngine, browserLanDeps } from "./lan/lanEngine.ts";`,
      resolveDir: join(repoRoot, "apps/desktop/web/core"),
      loader: "ts",
    },
    bundle: true,
    format: "iife",
    globalName: "__velmioClient",
    define: { "import.meta.env": JSON.stringify({ VITE_VELMIO_API_BASE: apiBase }) },
    write: false,
    logLevel: "silent",
  });
  return r.outputFiles[0].text;
}

export interface BrowserAccount {
  account: string;
  password: string;
}

/**
 * Signs `page` in at the server of `apiBase` as `user` (with the proof of work the login asks for),
 * starts its LAN engine, visible, on the page's own peer connections once the socket is
 * authenticated, and announces the device. Answers the page with its device id.
 */
export async function startBrowserClient(
  run: LanPage["run"],
  apiBase: string,
  user: BrowserAccount,
  deviceName: string,
): Promise<LanPage> {
  const bundle = await clientBundle(apiBase);
  const deviceId = await run<string>(`${bundle};
    const { apiRequest, login, fetchPowChallenge, solvePow, SocketClient, LanEngine, browserLanDeps } = __velmioClient;
    const pow = await solvePow(await fetchPowChallenge());
    const session = await login({ accountNumber: ${JSON.stringify(user.account)}, password: ${JSON.stringify(user.password)},
      deviceName: ${JSON.stringify(deviceName)}, platform: "WEB", pow });
    const deps = browserLanDeps();
    const lan = { saved: null, apiRequest };
    deps.download = (file, name) => { lan.saved = { file, name }; };
    const engine = (lan.engine = new LanEngine(deps));
    window.__lan = lan;
    let online = false;
    const announce = async () => {
      engine.setLanVisible(online);
      if (online) await apiRequest("/lan/presence", { method: "POST", body: { visible: true } });
    };
    // The chat controller's part: the socket goes to the engine when it is authenticated, and the
    // engine gets every signal.
    const socket = (lan.socket = new SocketClient((event) => {
      if (event.type === "authenticated") { online = true; engine.attachLanSocket(socket); void announce(); }
      else if (event.type === "disconnected") { online = false; engine.attachLanSocket(null); }
      else if (event.type === "webrtc") engine.handleLanSignal(event.signal);
    }));
    socket.start();
    const end = performance.now() + 60000;
    while (!online && performance.now() < end) await new Promise((r) => setTimeout(r, 20));
    if (!online) throw new Error("the socket did not authenticate");
    lan.presence = setInterval(() => void announce().catch(() => {}), ${PRESENCE_MS});
    return session.deviceId;`);
  return { deviceId, run };
}

/** The devices the server lists to the browser's device on its LAN. */
export const browserLanDevices = (page: LanPage) =>
  page.run<{ deviceId: string; name: string; displayName: string; platform: string }[]>(
    `return (await window.__lan.apiRequest("/lan/devices")).devices;`,
  );
