#pragma once
// Where the native peer connections come from: GStreamer's webrtcbin and
// libnice, whose side of it is in platform/linux/webrtc_peer_linux.cpp.
#include <memory>

#include "base/result.h"
#include "lan/peer_connection.h"

namespace velmio_desktop::lan {

// Starts GStreamer and makes the process's DTLS certificate (an RSA key:
// hundreds of milliseconds) on a worker thread, once per process. `done`
// runs on the UI thread, never inside this call. Until it has run, a new
// connection would make the certificate itself, on its own thread but
// holding the lock that every later call on that connection waits for.
void prepare_webrtc(StatusDone done);

// Fails when GStreamer or its WebRTC elements are missing.
base::Result<std::unique_ptr<PeerConnection>> create_webrtc_peer(const PeerOptions& options,
                                                                 PeerEvents events);

// The same on the worker thread that also stops closed connections: `done`
// runs on the UI thread, never inside this call, in the order of the calls.
void create_webrtc_peer_in_background(const PeerOptions& options, PeerEvents events, PeerDone done);

// Closed connections keep running for a moment, until their channel's close
// has reached the other side. This stops them all now: for the end of the
// process, when no main loop will run their timers.
void finish_closing_webrtc_peers();

}  // namespace velmio_desktop::lan
