#include "lan/lan_peers.h"

#include <utility>

#include "base/utf8.h"

namespace velmio_desktop::lan {

namespace {
constexpr const char* kUnknownPeer = "no such peer connection";
constexpr const char* kPageGone = "the page that asked for the connection has gone";

// Remote text is not trusted to be UTF-8; the page gets it repaired.
std::string valid_text(const fw::Bytes& data) {
  return base::utf8::to_valid(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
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
      return create_now(std::move(done));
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
    if (status)
      create_now(std::move(done));
    else
      done(base::err(prepare_error_));
  }
}

void LanPeers::close_all() {
  ++epoch_;
  for (auto& done : std::exchange(waiting_, {})) done(base::err(kPageGone));
  while (!peers_.empty()) {
    std::string id = peers_.begin()->first;
    close(id);
  }
}

void LanPeers::create_now(CreateDone done) {
  if (peers_.size() + starting_ >= kMaxPeers) return done(base::err("too many peer connections"));
  std::string id = "peer-" + std::to_string(next_id_++);
  // Events name the connection by id, so none reaches a closed one's entry;
  // they may come before the creation is answered, or after this has gone.
  std::weak_ptr<LanPeers*> weak = self_;
  auto emit = [weak](const char* event, fw::Json payload) {
    if (auto self = weak.lock()) (*self)->emit_(event, std::move(payload));
  };
  PeerEvents events;
  events.local_candidate = [emit, id](const IceCandidate& c) {
    emit(kCandidateEvent, {{"peerId", id},
                           {"candidate", c.candidate},
                           {"sdpMid", c.sdp_mid},
                           {"sdpMLineIndex", c.sdp_mline_index}});
  };
  events.state = [emit, id](PeerState s) {
    emit(kStateEvent, {{"peerId", id}, {"state", peer_state_name(s)}});
  };
  events.channel_open = [emit, id] { emit(kOpenEvent, {{"peerId", id}}); };
  events.channel_close = [weak, id] {
    if (auto self = weak.lock())
      if (auto entry = (*self)->find(id)) (*self)->deliver(**entry, fw::Json{{"closed", true}});
  };
  events.message = [weak, id](PeerMessage m) {
    if (auto self = weak.lock()) (*self)->on_message(id, std::move(m));
  };
  ++starting_;
  backend_.create(std::move(events), [weak, id, epoch = epoch_, done = std::move(done)](auto peer) mutable {
    auto self = weak.lock();
    if (self) return (*self)->started(id, epoch, std::move(peer), done);
    if (peer) peer.value()->close();
    done(base::err(kPageGone));
  });
}

void LanPeers::started(const std::string& id, std::uint64_t epoch,
                       base::Result<std::unique_ptr<PeerConnection>> peer, const CreateDone& done) {
  --starting_;
  if (!peer) return done(base::err(peer.error()));
  if (epoch != epoch_) {
    peer.value()->close();
    return done(base::err(kPageGone));
  }
  peers_.emplace(id, Entry{std::move(peer).value(), {}, nullptr});
  done(id);
}

void LanPeers::on_message(const std::string& id, PeerMessage message) {
  auto entry = find(id);
  if (!entry) return;
  if (!(*entry)->receiver && (*entry)->waiting.size() >= kMaxWaitingMessages) {
    close(id);
    emit_(kStateEvent, {{"peerId", id}, {"state", peer_state_name(PeerState::Closed)}});
    return;
  }
  if (message.binary)
    deliver(**entry, std::move(message.data));
  else
    deliver(**entry, fw::Json{{"text", valid_text(message.data)}});
}

void LanPeers::deliver(Entry& entry, fw::Reply reply) {
  if (auto receiver = std::move(entry.receiver)) return receiver->resolve(std::move(reply));
  entry.waiting.push_back(std::move(reply));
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

void LanPeers::receive(std::string_view id, std::shared_ptr<fw::Responder> responder) {
  auto entry = find(id);
  if (!entry) return responder->resolve(fw::reply_error(kUnknownPeer));
  auto& e = **entry;
  if (e.receiver) return responder->resolve(fw::reply_error("a receive call is already waiting"));
  if (e.waiting.empty()) {
    e.receiver = std::move(responder);
    return;
  }
  responder->resolve(std::move(e.waiting.front()));
  e.waiting.pop_front();
}

void LanPeers::close(std::string_view id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  // Out of the map first: closing reports nothing, but stays safe if it did.
  auto peer = std::move(it->second.peer);
  auto receiver = std::move(it->second.receiver);
  peers_.erase(it);
  peer->close();
  if (receiver) receiver->resolve(fw::Json{{"closed", true}});
}

}  // namespace velmio_desktop::lan
