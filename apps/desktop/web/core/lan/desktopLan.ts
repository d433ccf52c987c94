// The desktop's LAN engine: this web view has no RTCPeerConnection of its
// own, so the engine gets the shell's native peer connections, and the chat
// engine reaches it through its LAN port.
import { hasShell } from "../shellWindow";
import { lanEngine, type LanPeerConnection, type LanSocket } from "./lanEngine";
import { NativePeerConnection } from "./nativePeer";

if (!("RTCPeerConnection" in globalThis) && hasShell()) {
  lanEngine.configure({
    createPeerConnection: (config) => new NativePeerConnection(config) as unknown as LanPeerConnection,
  });
}

const isLanSocket = (socket: unknown): socket is LanSocket =>
  typeof (socket as Partial<LanSocket> | null)?.webRtcSignal === "function";

/** The chat engine's LAN port; the socket it is lent is taken only when it can send signals. */
export const desktopLanPort = {
  attach: (socket: unknown) => lanEngine.attachLanSocket(isLanSocket(socket) ? socket : null),
  handleSignal: (signal: Parameters<typeof lanEngine.handleLanSignal>[0]) => lanEngine.handleLanSignal(signal),
  reset: () => lanEngine.resetLanEngine(),
};
