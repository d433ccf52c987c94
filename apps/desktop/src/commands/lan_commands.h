#pragma once
// The page's peer-connection commands (lan_peer_*), over the application's
// LanPeers, made on first use with `backend`; events go to the main window.
#include <memory>

#include "commands/command_bodies.h"
#include "framework/app.h"
#include "lan/lan_peers.h"

namespace velmio_desktop {

void register_lan_commands(CommandBodies& bodies, lan::PeerBackend backend);
// With peers on webrtcbin, ICE on the machine's own interfaces.
void register_lan_commands(CommandBodies& bodies);

}  // namespace velmio_desktop
