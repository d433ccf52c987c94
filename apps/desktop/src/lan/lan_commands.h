#pragma once
// The page's peer-connection commands (lan_peer_*), over the application's
// LanPeers, made on first use with `backend`; events go to the main window.
#include <memory>

#include "framework/app.h"
#include "lan/lan_peers.h"
#include "main/command_bodies.h"

namespace velmio_desktop {

void register_lan_commands(CommandBodies& bodies, lan::PeerBackend backend);
// With peers on webrtcbin, ICE on the machine's own interfaces.
void register_lan_commands(CommandBodies& bodies);

// The main page's connections belong to its document: a reload, a
// navigation or the window's end closes them all.
void close_lan_peers_of_page(fw::AppHandle& app, const std::shared_ptr<fw::Window>& window,
                             const fw::WindowEvent& event);

}  // namespace velmio_desktop
