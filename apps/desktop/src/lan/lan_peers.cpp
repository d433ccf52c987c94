#include "lan/lan_peers.h"

#include <glib.h>

#include <utility>

namespace velmio_desktop::lan {

namespace {
constexpr const char* kUnknownPeer = "no such peer connection";

// Remote text is not trusted to be UTF-8; the page gets it repaired.
std::string valid_text(const fw::Bytes& data) {
  const char* p = reinterpret_cast<const char*>(data.data());
  auto size = static_cast<gssize>(data.size());
  if (g_utf8_validate(p, size, nullptr)) return std::string(p, data.size());
  gchar* fixed = g_utf8_make_valid(p, size);
  std::string text = fixed;
  g_free(fixed);
  return text;
}
}  // namespace

base::Result<LanPeers::Entry*> LanPeers::find(std::string_view id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return base::err(kUnknownPeer);
  return &it->second;
}

LanPeers::LanPeers(PeerBackend backend, Emit emit) : backend_(std::move(backend)), emit_(std::move(emit)) {
  if (!backend_.prepare) readiness_ = Readiness::Ready;
}

LanPeers::~LanPeers() {
  close_all();
  if (backend_.finish_closing) backend_.finish_closing();
}

void LanPeers::create(CreateDone done) {
  switch (readiness_) {
    case Readiness::Ready:
      return done(create_now());
    case Readiness::Failed:
      return done(base::err(prepare_error_));
    case Readiness::Preparing:
      waiting_.push_back(std::move(done));
      return;
    case Readiness::Unprepared:
      break;
  }
  readiness_ = Readiness::Preparing;
  waiting_.push_back(std::move(done));
  backend_.prepare([weak = std::weak_ptr<LanPeers*>(self_)](const base::Status& status) {
    if (auto self = weak.lock()) (*self)->prepared(status);
  });
}

void LanPeers::prepared(const base::Status& status) {
  readiness_ = status ? Readiness::Ready : Readiness::Failed;
  if (!status) prepare_error_ = status.error();
  while (!waiting_.empty()) {
    auto done = std::move(waiting_.front());
    waiting_.pop_front();
    done(status ? create_now() : base::err(prepare_error_));
  }
}

void LanPeers::close_all() {
  for (auto& done : std::exchange(waiting_, {}))
    done(base::err("the page that asked for the connection has gone"));
  while (!peers_.empty()) {
    std::string id = peers_.begin()->first;
    close(id);
  }
}

base::Result<std::string> LanPeers::create_now() {
  if (peers_.size() >= kMaxPeers) return base::err("too many peer connections");
  std::string id = "peer-" + std::to_string(next_id_++);
  // Events name the connection by id, so none reaches a closed one's entry.
  PeerEvents events;
  events.local_candidate = [this, id](const IceCandidate& c) {
    emit_(kCandidateEvent, {{"peerId", id},
                            {"candidate", c.candidate},
                            {"sdpMid", c.sdp_mid},
                            {"sdpMLineIndex", c.sdp_mline_index}});
  };
  events.state = [this, id](PeerState s) {
    emit_(kStateEvent, {{"peerId", id}, {"state", peer_state_name(s)}});
  };
  events.channel_open = [this, id] { emit_(kOpenEvent, {{"peerId", id}}); };
  events.channel_close = [this, id] { emit_(kCloseEvent, {{"peerId", id}}); };
  events.message = [this, id](PeerMessage m) { on_message(id, std::move(m)); };
  auto peer = backend_.create(std::move(events));
  if (!peer) return base::err(peer.error());
  peers_.emplace(id, Entry{std::move(peer).value(), {}});
  return id;
}

void LanPeers::on_message(const std::string& id, PeerMessage message) {
  auto entry = find(id);
  if (!entry) return;
  if (!message.binary) {
    emit_(kMessageEvent, {{"peerId", id}, {"text", valid_text(message.data)}});
    return;
  }
  if ((*entry)->waiting.size() >= kMaxWaitingMessages) {
    close(id);
    emit_(kCloseEvent, {{"peerId", id}});
    emit_(kStateEvent, {{"peerId", id}, {"state", peer_state_name(PeerState::Closed)}});
    return;
  }
  std::size_t size = message.data.size();
  (*entry)->waiting.push_back(std::move(message.data));
  emit_(kMessageEvent, {{"peerId", id}, {"size", size}});
}

void LanPeers::create_offer(std::string_view id, DescriptionDone done) {
  auto entry = find(id);
  if (!entry) return done(base::err(kUnknownPeer));
  (*entry)->peer->create_offer(std::move(done));
}

void LanPeers::create_answer(std::string_view id, DescriptionDone done) {
  auto entry = find(id);
  if (!entry) return done(base::err(kUnknownPeer));
  (*entry)->peer->create_answer(std::move(done));
}

void LanPeers::set_remote_description(std::string_view id, std::string_view type, const std::string& sdp,
                                      StatusDone done) {
  auto entry = find(id);
  if (!entry) return done(base::err(kUnknownPeer));
  if (type != "offer" && type != "answer")
    return done(base::err("the description type must be offer or answer"));
  (*entry)->peer->set_remote_description(type == "offer" ? SdpType::Offer : SdpType::Answer, sdp,
                                         std::move(done));
}

base::Status LanPeers::add_ice_candidate(std::string_view id, const IceCandidate& candidate) {
  auto entry = find(id);
  if (!entry) return base::err(kUnknownPeer);
  return (*entry)->peer->add_ice_candidate(candidate);
}

base::Status LanPeers::send(std::string_view id, const PeerMessage& message) {
  auto entry = find(id);
  if (!entry) return base::err(kUnknownPeer);
  return (*entry)->peer->send(message);
}

base::Result<fw::Bytes> LanPeers::take_message(std::string_view id) {
  auto entry = find(id);
  if (!entry) return base::err(kUnknownPeer);
  auto& waiting = (*entry)->waiting;
  if (waiting.empty()) return base::err("no message is waiting");
  fw::Bytes bytes = std::move(waiting.front());
  waiting.pop_front();
  return bytes;
}

void LanPeers::close(std::string_view id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  // Out of the map first: closing reports nothing, but stays safe if it did.
  auto peer = std::move(it->second.peer);
  peers_.erase(it);
  peer->close();
}

}  // namespace velmio_desktop::lan
