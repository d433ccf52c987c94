#pragma once
// The peer connection on GStreamer's webrtcbin and libnice.
#include <memory>

#include "framework/result.h"
#include "lan/peer_connection.h"

namespace velmio_desktop::lan {

// Fails when GStreamer or its WebRTC elements are missing.
fw::Result<std::unique_ptr<PeerConnection>> create_webrtc_peer(const PeerOptions& options, PeerEvents events);

}  // namespace velmio_desktop::lan
