/*
 * Turns the page's peer-connection commands into calls on one LanPeers object kept among the
 * application's managed states. Each body fetches that object through peers_of, so registration
 * only stores the backend and no peers exist until a command needs them. Creating, describing and
 * receiving answer through a responder, while candidates, sends, ports and closing return their
 * reply directly.
 */
#include "commands/lan_commands.h"

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "lan/lan_peers.h"
#include "lan/webrtc_peer.h"

namespace velmio_desktop {

namespace {

using lan::LanPeers;

// Looks the object up in the managed states and makes it when absent. The returned reference
// relies on the states holding a shared pointer after the local one is gone. `backend` matters
// only to the call that creates the object, and `app` is captured by reference, so it must outlive
// the peers.
LanPeers& peers_of(fw::AppHandle& app, const lan::PeerBackend& backend) {
  auto& states = app.states();
  if (auto peers = states.get<LanPeers>()) return *peers;
  auto peers = std::make_shared<LanPeers>(
      backend,
      [&app](const char* event, const fw::Json& payload) {
        // Only the main page may use peer connections, so only it hears them.
        if (auto main = app.get_window("main")) (void)main->emit(event, payload);
      },
      [&app](std::function<void()> task) { app.run_on_ui_thread(std::move(task)); });
  states.manage(peers);
  return *peers;
}

fw::Reply null_or_error(const base::Status& s) {
  if (!s) return fw::reply_error(s.error());
  return fw::Json(nullptr);
}

// Adapts a responder to the callback that create_offer and create_answer take: the SDP text
// becomes a JSON string, a failure an error reply.
lan::DescriptionDone answer_description(std::shared_ptr<fw::Responder> responder) {
  return [responder = std::move(responder)](base::Result<std::string> sdp) {
    if (!sdp) return responder->resolve(fw::reply_error(sdp.error()));
    responder->resolve(fw::Json(std::move(sdp).value()));
  };
}

}  // namespace

void register_lan_commands(CommandBodies& bodies, lan::PeerBackend backend) {
  using namespace command_args;
  // The bodies run after this function has returned, so each holds a share of one heap copy of the
  // backend.
  auto f = std::make_shared<lan::PeerBackend>(std::move(backend));
  add<LanPeerCreate>(bodies, [f](const auto& p, std::shared_ptr<fw::Responder> r) {
    peers_of(p.app, *f).create([r = std::move(r)](base::Result<std::string> id) {
      if (!id) return r->resolve(fw::reply_error(id.error()));
      r->resolve(fw::Json(std::move(id).value()));
    });
  });
  add<LanPeerCreateOffer>(bodies, [f](const auto& p, std::shared_ptr<fw::Responder> r) {
    peers_of(p.app, *f).create_offer(p.peer_id, answer_description(std::move(r)));
  });
  add<LanPeerCreateAnswer>(bodies, [f](const auto& p, std::shared_ptr<fw::Responder> r) {
    peers_of(p.app, *f).create_answer(p.peer_id, answer_description(std::move(r)));
  });
  add<LanPeerSetRemoteDescription>(bodies, [f](const auto& p, std::shared_ptr<fw::Responder> r) {
    peers_of(p.app, *f).set_remote_description(
        p.peer_id, p.type, p.sdp,
        [r = std::move(r)](const base::Status& s) { r->resolve(null_or_error(s)); });
  });
  add<LanPeerAddIceCandidate>(bodies, [f](const auto& p) -> fw::Reply {
    // The range is checked before the cast: 65535 is passed on, while 65536 gets an error and
    // never reaches the peer.
    if (p.sdp_m_line_index > 0xffff) return fw::reply_error("the m-line index is out of range");
    lan::IceCandidate candidate{p.candidate, p.sdp_mid, static_cast<unsigned>(p.sdp_m_line_index)};
    return null_or_error(peers_of(p.app, *f).add_ice_candidate(p.peer_id, candidate));
  });
  add<LanPeerSend>(bodies, [f](const auto& p) -> fw::Reply {
    const auto& peer = p.peer;
    // A missing kind counts as binary; a kind that is present must be exactly "binary" or "text".
    auto kind = p.kind.value_or("binary");
    // get_if gives null when the body holds something other than raw bytes, and the check below
    // turns that into an error before the pointer is used.
    const auto* bytes = std::get_if<fw::Bytes>(&p.body);
    if (!peer) return fw::reply_error("missing the peer connection id");
    if (kind != "binary" && kind != "text") return fw::reply_error("the message kind must be binary or text");
    if (!bytes) return fw::reply_error("the message must be sent as raw bytes");
    lan::PeerMessage message{kind == "binary", *bytes};
    return null_or_error(peers_of(p.app, *f).send(*peer, message));
  });
  add<LanPeerReceive>(bodies, [f](const auto& p, std::shared_ptr<fw::Responder> r) {
    peers_of(p.app, *f).receive(p.peer_id, std::move(r));
  });
  add<LanPeerPort>(bodies, [f](const auto& p) -> fw::Reply {
    return null_or_error(peers_of(p.app, *f).attach_port(p.peer_id, p.port));
  });
  add<LanPeerClose>(bodies, [f](const auto& p) -> fw::Reply {
    peers_of(p.app, *f).close(p.peer_id);
    return fw::Json(nullptr);
  });
}

void register_lan_commands(CommandBodies& bodies) {
  lan::PeerOptions options;
  // A comma-separated list narrows ICE to those addresses; tests name the
  // loopback address, which the agent leaves out otherwise.
  if (const char* list = std::getenv("VELMIO_LAN_ICE_ADDRESSES")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // With no comma left, `comma` is npos and substr takes the whole rest. The list "a,,b"
      // yields "a" and "b", because the empty item is skipped; spaces are not trimmed and stay
      // part of an item.
      auto item = rest.substr(0, comma);
      if (!item.empty()) options.local_addresses.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  lan::PeerBackend backend;
  backend.create = [options](lan::PeerEvents events, lan::PeerDone done) {
    lan::create_webrtc_peer_in_background(options, std::move(events), std::move(done));
  };
  backend.prepare = lan::prepare_webrtc;
  backend.finish_closing = lan::finish_closing_webrtc_peers;
  register_lan_commands(bodies, std::move(backend));
}

}  // namespace velmio_desktop
