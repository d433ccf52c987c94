// The desktop's LAN engine: this web view has no RTCPeerConnection of its
// own, so the engine gets the shell's native peer connections, and the chat
// controller reaches it through its LAN port.
import type { LanPort } from "../../conversations/chatEngine";
import { hasShell } from "../ipc/client";
import { lanEngine, type LanPeerConnection, type LanSocket } from "./lanEngine";
import { NativePeerConnection } from "./nativePeer";

if (!("RTCPeerConnection" in globalThis) && hasShell()) {
  lanEngine.configure({
    createPeerConnection: (config) => new NativePeerConnection(config) as unknown as LanPeerConnection,
  });
}

const isLanSocket = (socket: unknown): socket is LanSocket =>
  typeof (socket as Partial<LanSocket> | null)?.webRtcSignal === "function";

export const desktopLanPort: LanPort = {
  attach: (socket) => lanEngine.attachLanSocket(isLanSocket(socket) ? socket : null),
  handleSignal: (signal) => lanEngine.handleLanSignal(signal),
  reset: () => lanEngine.resetLanEngine(),
};
