/*
 * Keeps the page's peer connections in a map by id and moves messages between each connection and
 * the page. A creation runs through create, create_now and started, and enters the map only once
 * the backend has answered; later calls look it up there. Received messages pass through an Inbox,
 * whose mutex covers what the connection's thread and the UI thread share. The map, the counters
 * and the readiness have no lock and rely on the UI thread. Callbacks that may outlive LanPeers
 * hold self_ weakly and leave it alone once it has gone.
 */
#include "lan/lan_peers.h"

#include <mutex>
#include <utility>

#include "base/utf8.h"

namespace velmio_desktop::lan {

namespace {
constexpr const char* kUnknownPeer = "no such peer connection";
constexpr const char* kPageGone = "the page that asked for the connection has gone";

// Remote text is not trusted to be UTF-8; the page gets it repaired.
fw::Bytes valid_text(const fw::Bytes& data) {
  std::string text =
      base::utf8::to_valid(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  return fw::Bytes(text.begin(), text.end());
}

fw::Bytes bytes_of(std::string_view text) { return fw::Bytes(text.begin(), text.end()); }
std::string text_of(const fw::Bytes& data) { return std::string(data.begin(), data.end()); }

bool is_last(const Incoming& incoming) {
  return incoming.kind == port_tag::kClosed || incoming.kind == port_tag::kError;
}

// A receive call's answer.
fw::Reply reply_of(Incoming incoming) {
  switch (incoming.kind) {
    case port_tag::kBinary:
      return std::move(incoming.data);
    case port_tag::kText:
      return fw::Json{{"text", text_of(incoming.data)}};
    case port_tag::kError:
      return fw::Json{{"error", text_of(incoming.data)}};
    default:
      return fw::Json{{"closed", true}};
  }
}
}  // namespace

bool Inbox::to_port(const Incoming& incoming) {
  return port_->send(incoming.kind, incoming.data.data(), incoming.data.size());
}

// Tries the port, then the waiting call, then the queue. Once ended it answers true though the
// message is dropped, so an overflow makes the caller close the connection once, not for each
// message that follows.
bool Inbox::put(Incoming incoming) {
  std::unique_lock lock(mutex_);
  if (ended_) return true;
  bool last = is_last(incoming);
  ended_ = last;
  if (port_) {
    if (to_port(incoming)) return true;
    ended_ = true;
    return false;
  }
  // Taking receiver_ out leaves it null, so a call is answered once; the lock is released first
  // because resolve runs code from outside this class.
  if (auto receiver = std::move(receiver_)) {
    lock.unlock();
    receiver->resolve(reply_of(std::move(incoming)));
    return true;
  }
  // With 64 messages waiting, the 65th ends the inbox and drops all that was kept, while a close
  // or an error is still queued behind the 64 and so is not lost.
  if (!last && waiting_.size() >= kMaxWaitingMessages) {
    ended_ = true;
    waiting_.clear();
    return false;
  }
  waiting_.push_back(std::move(incoming));
  return true;
}

// A call is stored only when nothing waits, and put serves a stored call before it queues, so
// receiver_ and waiting_ are never both filled.
void Inbox::take(std::shared_ptr<fw::Responder> responder) {
  std::unique_lock lock(mutex_);
  if (receiver_ || port_) {
    lock.unlock();
    return responder->resolve(fw::reply_error(port_ ? "the connection's messages go to its port"
                                                    : "a receive call is already waiting"));
  }
  if (waiting_.empty()) {
    receiver_ = std::move(responder);
    return;
  }
  Incoming incoming = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  responder->resolve(reply_of(std::move(incoming)));
}

bool Inbox::attach(std::shared_ptr<fw::Port> port) {
  std::unique_lock lock(mutex_);
  port_ = std::move(port);
  auto receiver = std::move(receiver_);
  bool kept = true;
  // The lock is held through the whole replay: a message arriving meanwhile on the connection's
  // thread waits in put and cannot overtake the kept ones. A kept close or error is the last of
  // them, so it is also sent last.
  for (const auto& incoming : waiting_)
    if (!(kept = to_port(incoming))) break;
  waiting_.clear();
  if (!kept) ended_ = true;
  lock.unlock();
  // A receive call waiting from before has nothing more to wait for.
  if (receiver) receiver->resolve(fw::reply_error("the connection's messages go to its port"));
  return kept;
}

void Inbox::shut() {
  std::unique_lock lock(mutex_);
  ended_ = true;
  waiting_.clear();
  port_ = nullptr;
  auto receiver = std::move(receiver_);
  lock.unlock();
  if (receiver) receiver->resolve(fw::Json{{"closed", true}});
}

// The pointer outlives changes to other entries, as a std::map does not move its nodes, but not
// the close of its own.
base::Result<LanPeers::Entry*> LanPeers::find(std::string_view id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return base::err(kUnknownPeer);
  return &it->second;
}

LanPeers::LanPeers(PeerBackend backend, Emit emit, Post post)
    : backend_(std::move(backend)), emit_(std::move(emit)), post_(std::move(post)) {
  if (!backend_.prepare) readiness_ = Readiness::Ready;
  if (!post_) post_ = [](const std::function<void()>& task) { task(); };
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
  // State and queue are set before the call, so an answer given inside prepare finds this creation
  // waiting; creations that come meanwhile join the queue instead of preparing again.
  readiness_ = Readiness::Preparing;
  waiting_.push_back(std::move(done));
  backend_.prepare([weak = std::weak_ptr<LanPeers*>(self_)](const base::Status& status) {
    if (auto self = weak.lock()) (*self)->prepared(status);
  });
}

void LanPeers::prepared(const base::Status& status) {
  // Set before the queue is run, so a callback that calls create again is answered by the new
  // state and not queued.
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
  // A creation already with the backend carries the old number, say 0, so started sees 1 and
  // closes the connection it gets.
  ++epoch_;
  // Emptying the member first keeps a callback that calls create from changing the deque being
  // walked.
  for (auto& done : std::exchange(waiting_, {})) done(base::err(kPageGone));
  while (!peers_.empty()) {
    // close takes a view and erases the entry, so the key is copied before it goes.
    std::string id = peers_.begin()->first;
    close(id);
  }
}

void LanPeers::create_now(CreateDone done) {
  // Creations under way count too: with 6 connections open and 2 starting, a ninth is refused
  // before the backend is asked.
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
  // What the channel receives goes into the inbox on the connection's own
  // thread, straight to a waiting receive call; its close and a failed send
  // come after the messages before them, and end it.
  auto inbox = std::make_shared<Inbox>();
  events.channel_close = [inbox] { inbox->put({port_tag::kClosed, {}}); };
  events.send_failed = [inbox](const std::string& error) { inbox->put({port_tag::kError, bytes_of(error)}); };
  // Runs on the connection's thread, so it holds its own copy of post and touches LanPeers only
  // inside the posted task.
  events.message = [inbox, weak, post = post_, id](PeerMessage m) {
    bool kept = m.binary ? inbox->put({port_tag::kBinary, std::move(m.data)})
                         : inbox->put({port_tag::kText, valid_text(m.data)});
    if (kept) return;
    // Flooded: the connection ends, on the UI thread.
    post([weak, id] {
      if (auto self = weak.lock()) (*self)->flooded(id);
    });
  };
  ++starting_;
  backend_.create(std::move(events),
                  [weak, id, inbox, epoch = epoch_, done = std::move(done)](auto peer) mutable {
                    auto self = weak.lock();
                    if (self) return (*self)->started(id, epoch, std::move(peer), std::move(inbox), done);
                    if (peer) peer.value()->close();
                    done(base::err(kPageGone));
                  });
}

void LanPeers::started(const std::string& id, std::uint64_t epoch,
                       base::Result<std::unique_ptr<PeerConnection>> peer, std::shared_ptr<Inbox> inbox,
                       const CreateDone& done) {
  // Given back on failure too, or failed creations would use up the limit for good.
  --starting_;
  if (!peer) return done(base::err(peer.error()));
  if (epoch != epoch_) {
    peer.value()->close();
    return done(base::err(kPageGone));
  }
  peers_.emplace(id, Entry{std::move(peer).value(), std::move(inbox), nullptr});
  done(id);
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
  (*entry)->inbox->take(std::move(responder));
}

base::Status LanPeers::attach_port(std::string_view id, std::shared_ptr<fw::Port> port) {
  auto entry = find(id);
  if (!entry) return base::err(kUnknownPeer);
  if (!port) return base::err("the call brought no port");
  if ((*entry)->port) return base::err("the connection has its port already");
  (*entry)->port = port;
  std::weak_ptr<LanPeers*> weak = self_;
  std::string key(id);
  port->start(
      [weak, key](std::uint8_t tag, fw::Bytes data) {
        if (auto self = weak.lock()) (*self)->port_message(key, tag, std::move(data));
      },
      // The page's end has gone: so has the page's use of the connection.
      [weak, key] {
        if (auto self = weak.lock()) (*self)->close(key);
      });
  // A port that refuses the kept messages closes the connection; the page hears of it by the state
  // event, as this call still answers without an error.
  if (!(*entry)->inbox->attach(std::move(port))) flooded(key);
  return {};
}

void LanPeers::port_message(const std::string& id, std::uint8_t tag, fw::Bytes data) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  // Another tag counts as a failed send, and its error ends the inbox. Later port messages still
  // reach send, but put drops their errors.
  base::Status sent = tag == port_tag::kBinary || tag == port_tag::kText
                          ? it->second.peer->send(PeerMessage{tag == port_tag::kBinary, std::move(data)})
                          : base::err("a port message to send is binary or text");
  // As a failed send: its reason ends what the port brings.
  if (!sent && !it->second.inbox->put({port_tag::kError, bytes_of(sent.error())})) flooded(id);
}

void LanPeers::flooded(const std::string& id) {
  // The posted task may run after the page has closed the connection; then no second end is
  // reported.
  if (!peers_.contains(id)) return;
  close(id);
  emit_(kStateEvent, {{"peerId", id}, {"state", peer_state_name(PeerState::Closed)}});
}

void LanPeers::close(std::string_view id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  // Out of the map first: closing reports nothing, but stays safe if it did.
  auto peer = std::move(it->second.peer);
  auto inbox = std::move(it->second.inbox);
  auto port = std::move(it->second.port);
  peers_.erase(it);
  // The peer stops first, then shut takes the inbox's mutex, so no put is still sending when the
  // port closes; a message that comes after shut is dropped.
  peer->close();
  inbox->shut();
  if (port) port->close();
}

}  // namespace velmio_desktop::lan
