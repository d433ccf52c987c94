/*
 * Connects the page's peer commands to one LanPeers object, which is kept in the application's
 * managed state and made by the first command that needs it. Commands that finish later answer
 * through a responder held by their callback, the others by their return value. Events travel the
 * other way, from LanPeers to the main window. When that window's document is replaced or the
 * window is destroyed, the peers are closed.
 */
#include "lan/lan_commands.h"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "lan/lan_peers.h"
#include "lan/webrtc_peer.h"

namespace velmio_desktop {

namespace {

using lan::LanPeers;

// The backend matters only to the call that creates the object; later calls get the existing one
// and ignore the argument. The reference relies on the managed state to keep the object alive.
LanPeers& peers_of(fw::AppHandle& app, const lan::PeerBackend& backend) {
  auto& states = app.states();
  if (auto peers = states.get<LanPeers>()) return *peers;
  // The callback holds app by reference, so the application handle must outlive the peers. The
  // window is looked up for each event, and an event that finds no main window is dropped.
  auto peers = std::make_shared<LanPeers>(backend, [&app](const char* event, fw::Json payload) {
    // Only the main page may use peer connections, so only it hears them.
    if (auto main = app.get_window("main")) (void)main->emit(event, payload);
  });
  states.manage(peers);
  return *peers;
}

// Success carries no data and is answered with JSON null.
fw::Reply null_or_error(const fw::Status& s) {
  if (!s) return fw::reply_error(s.error());
  return fw::Json(nullptr);
}

// The returned callback owns the responder, which keeps it alive until the description or an error
// arrives.
lan::DescriptionDone answer_description(std::shared_ptr<fw::Responder> responder) {
  return [responder = std::move(responder)](fw::Result<std::string> sdp) {
    if (!sdp) return responder->resolve(fw::reply_error(sdp.error()));
    responder->resolve(fw::Json(std::move(sdp).value()));
  };
}

}  // namespace

void register_lan_commands(CommandBodies& bodies, lan::PeerBackend backend) {
  // The command bodies share one backend through this pointer, so whichever of them runs first can
  // create the peers.
  auto f = std::make_shared<lan::PeerBackend>(std::move(backend));
  bodies["lan_peer_create"] = DeferredBody([f](const Call& call, std::shared_ptr<fw::Responder> r) {
    // The string answered here is the peer id that the other commands expect, as their first
    // argument or, for sending, in a header.
    peers_of(*call.app, *f).create([r](fw::Result<std::string> id) {
      if (!id) return r->resolve(fw::reply_error(id.error()));
      r->resolve(fw::Json(std::move(id).value()));
    });
  });
  bodies["lan_peer_create_offer"] = DeferredBody([f](const Call& call, std::shared_ptr<fw::Responder> r) {
    peers_of(*call.app, *f).create_offer(call.str(0), answer_description(std::move(r)));
  });
  bodies["lan_peer_create_answer"] = DeferredBody([f](const Call& call, std::shared_ptr<fw::Responder> r) {
    peers_of(*call.app, *f).create_answer(call.str(0), answer_description(std::move(r)));
  });
  bodies["lan_peer_set_remote_description"] = DeferredBody([f](const Call& call,
                                                               std::shared_ptr<fw::Responder> r) {
    peers_of(*call.app, *f).set_remote_description(call.str(0), call.str(1), call.str(2), [r](fw::Status s) {
      r->resolve(null_or_error(s));
    });
  });
  bodies["lan_peer_add_ice_candidate"] = SyncBody([f](const Call& call) -> fw::Reply {
    // Checked at full width before the cast: 65535 passes and 65536 is refused. With a 32-bit
    // unsigned, 4294967296 would otherwise turn into index 0.
    if (call.u64(3) > 0xffff) return fw::reply_error("the m-line index is out of range");
    lan::IceCandidate candidate{call.str(1), call.str(2), static_cast<unsigned>(call.u64(3))};
    return null_or_error(peers_of(*call.app, *f).add_ice_candidate(call.str(0), candidate));
  });
  // The body holds nothing but the message bytes, so the peer id and the kind come in headers. A
  // missing kind means binary, and a body of another type makes get_if return null.
  bodies["lan_peer_send"] = SyncBody([f](const Call& call) -> fw::Reply {
    auto peer = call.headers->get("x-velmio-peer");
    auto kind = call.headers->get("x-velmio-kind").value_or("binary");
    const auto* bytes = std::get_if<fw::Bytes>(call.body);
    if (!peer) return fw::reply_error("missing the peer connection id");
    if (kind != "binary" && kind != "text") return fw::reply_error("the message kind must be binary or text");
    if (!bytes) return fw::reply_error("the message must be sent as raw bytes");
    lan::PeerMessage message{kind == "binary", *bytes};
    return null_or_error(peers_of(*call.app, *f).send(*peer, message));
  });
  bodies["lan_peer_take_message"] = SyncBody([f](const Call& call) -> fw::Reply {
    auto bytes = peers_of(*call.app, *f).take_message(call.str(0));
    if (!bytes) return fw::reply_error(bytes.error());
    // The message is returned as the reply itself, without the fw::Json wrapping that the other
    // commands use.
    return std::move(bytes).value();
  });
  bodies["lan_peer_close"] = SyncBody([f](const Call& call) -> fw::Reply {
    peers_of(*call.app, *f).close(call.str(0));
    return fw::Json(nullptr);
  });
}

// Reads the environment once, at registration, so a later change to the variable has no effect.
void register_lan_commands(CommandBodies& bodies) {
  lan::PeerOptions options;
  // A comma-separated list narrows ICE to those addresses; tests name the
  // loopback address, which the agent leaves out otherwise.
  if (const char* list = std::getenv("VELMIO_LAN_ICE_ADDRESSES")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto item = rest.substr(0, comma);
      // Empty items are skipped, so "a,,b" gives "a" and "b". Spaces are kept as part of an item.
      if (!item.empty()) options.local_addresses.emplace_back(item);
      // The last item needs its own case: npos + 1 wraps to 0, and substr(0) would return the same
      // rest for ever.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  lan::PeerBackend backend;
  // Captures the options by value because peers are created long after this function has returned.
  backend.create = [options](lan::PeerEvents events) {
    return lan::create_webrtc_peer(options, std::move(events));
  };
  backend.prepare = lan::prepare_webrtc;
  backend.finish_closing = lan::finish_closing_webrtc_peers;
  register_lan_commands(bodies, std::move(backend));
}

// Other windows and other kinds of event leave the peers alone.
void close_lan_peers_of_page(fw::AppHandle& app, const std::shared_ptr<fw::Window>& window,
                             const fw::WindowEvent& event) {
  if (!window || window->label() != "main") return;
  if (event.kind != fw::WindowEventKind::DocumentReplaced && event.kind != fw::WindowEventKind::Destroyed)
    return;
  // Uses get instead of peers_of so that closing does not create the object. It stays in the
  // managed state, where the next document's commands find it again.
  if (auto peers = app.states().get<LanPeers>()) peers->close_all();
}

}  // namespace velmio_desktop
