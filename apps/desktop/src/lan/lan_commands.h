#pragma once
// The page's peer-connection commands (lan_peer_*), over the application's
// LanPeers, made on first use with `factory`; events go to the main window.
#include "lan/peer_connection.h"
#include "main/command_bodies.h"

namespace velmio_desktop {

void register_lan_commands(CommandBodies& bodies, lan::PeerFactory factory);
// With peers on webrtcbin, ICE on the machine's own interfaces.
void register_lan_commands(CommandBodies& bodies);

}  // namespace velmio_desktop
