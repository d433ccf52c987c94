#pragma once
// The page's peer connections, by id: each one's events go to the page, and
// the binary messages it receives wait here until the page takes them.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/port.h"
#include "framework/window.h"
#include "lan/peer_connection.h"
#include "velmio/shell_events.h"

namespace velmio_desktop::lan {

// Page events: each payload names the connection in `peerId`. What the
// channel receives, and its close or a failed send after the last message,
// is not an event: it goes to the connection's port when the page opened one
// (lan_peer_port), else the page takes it with lan_peer_receive, one call per
// message; either way it keeps the order and brings the bytes themselves.
inline constexpr const char* kCandidateEvent =
    shell_events::kLanPeerCandidate;                                     // candidate, sdpMid, sdpMLineIndex
inline constexpr const char* kStateEvent = shell_events::kLanPeerState;  // state
inline constexpr const char* kOpenEvent = shell_events::kLanPeerOpen;

// The tags of a connection's port messages. From the page: a message to
// send, binary or text. To the page: what the channel received, binary or
// text (UTF-8, repaired), then once its close, or the reason why a message
// the page had sent could not go (after which nothing more comes).
namespace port_tag {
inline constexpr std::uint8_t kBinary = 'b';
inline constexpr std::uint8_t kText = 't';
inline constexpr std::uint8_t kClosed = 'c';
inline constexpr std::uint8_t kError = 'e';
}  // namespace port_tag

// At most this many connections at once.
inline constexpr std::size_t kMaxPeers = 8;
// Received messages not yet taken; beyond this the connection is closed
// (the transfer protocol never has more than one in flight).
inline constexpr std::size_t kMaxWaitingMessages = 64;

// What makes the connections. `prepare`, when given, runs once before the
// first one is made and answers on the UI thread; `finish_closing` ends the
// close of connections that are still telling their other side.
struct PeerBackend {
  PeerFactory create;
  std::function<void(StatusDone)> prepare;
  std::function<void()> finish_closing;
};

using CreateDone = std::function<void(base::Result<std::string>)>;

// What a connection received, or its end, for the page: a message (binary,
// or repaired UTF-8 text), the channel's close, or why a message the page
// had sent could not go.
struct Incoming {
  std::uint8_t kind = port_tag::kBinary;  // a port_tag
  fw::Bytes data;                         // the message or the reason; empty for the close
};

// One connection's received messages on their way to the page: to its port
// once it has one, else to the receive call waiting for the next, else kept
// until the page takes them. Messages come on the connection's own thread;
// the rest is called on the UI thread.
class Inbox {
 public:
  // Hands `incoming` on, or keeps it. The close and an error are the last:
  // nothing put later goes anywhere. False, and the inbox ends, when more
  // than kMaxWaitingMessages would wait or the port refuses the message.
  bool put(Incoming incoming);
  // Answers with the oldest message kept, or waits for the next; one call may
  // wait at a time.
  void take(std::shared_ptr<fw::Responder> responder);
  // From now on everything goes to `port`, what was kept first. False, and
  // the inbox ends, when the port refuses any of it.
  bool attach(std::shared_ptr<fw::Port> port);
  // The connection is closed here: a waiting call answers {"closed": true}.
  void shut();

 private:
  bool to_port(const Incoming& incoming);
  std::mutex mutex_;
  std::deque<Incoming> waiting_;
  std::shared_ptr<fw::Responder> receiver_;
  std::shared_ptr<fw::Port> port_;
  bool ended_ = false;
};

class LanPeers {
 public:
  using Emit = std::function<void(const char* event, fw::Json payload)>;
  // Runs a task on the UI thread (at once when empty: every event comes there).
  using Post = std::function<void(std::function<void()>)>;
  LanPeers(PeerBackend backend, Emit emit, Post post = nullptr);
  // Closes every connection and ends their close at once.
  ~LanPeers();
  LanPeers(const LanPeers&) = delete;
  LanPeers& operator=(const LanPeers&) = delete;

  // Answers with the new connection's id once the backend is prepared.
  void create(CreateDone done);
  void create_offer(std::string_view id, DescriptionDone done);
  void create_answer(std::string_view id, DescriptionDone done);
  // `type` is "offer" or "answer".
  void set_remote_description(std::string_view id, std::string_view type, const std::string& sdp,
                              StatusDone done);
  base::Status add_ice_candidate(std::string_view id, const IceCandidate& candidate);
  base::Status send(std::string_view id, const PeerMessage& message);
  // Answers with the oldest received message not yet taken, as soon as there
  // is one: binary as bytes, text as {"text"}; once the channel has closed
  // (or the connection is closed here) {"closed": true}, and once a message
  // that send() took could not go, {"error"} with the reason. One call may
  // wait at a time; none once the connection has a port.
  void receive(std::string_view id, std::shared_ptr<fw::Responder> responder);
  // Gives the connection the page's port: what the channel receives goes
  // there from now on (what waits first), each from the thread it arrives
  // on, and each message the page sends on it is sent on the channel as
  // send() does; a refused one ends what the port brings with its reason.
  // The page's end going away closes the connection.
  base::Status attach_port(std::string_view id, std::shared_ptr<fw::Port> port);
  // Closes and forgets the connection; an unknown id is no error.
  void close(std::string_view id);
  // The page that made the connections has gone: closes every one, and
  // creations still waiting for the backend fail.
  void close_all();
  std::size_t size() const { return peers_.size(); }

 private:
  struct Entry {
    std::unique_ptr<PeerConnection> peer;
    std::shared_ptr<Inbox> inbox;  // shared with the connection's message event
    std::shared_ptr<fw::Port> port;
  };
  enum class Readiness { Unprepared, Preparing, Ready, Failed };
  void create_now(CreateDone done);
  void started(const std::string& id, std::uint64_t epoch, base::Result<std::unique_ptr<PeerConnection>> peer,
               std::shared_ptr<Inbox> inbox, const CreateDone& done);
  void prepared(const base::Status& status);
  base::Result<Entry*> find(std::string_view id);
  void port_message(const std::string& id, std::uint8_t tag, fw::Bytes data);
  // Too much arrived for the page: the connection ends, and the page hears so.
  void flooded(const std::string& id);

  PeerBackend backend_;
  Emit emit_;
  Post post_;
  Readiness readiness_ = Readiness::Unprepared;
  std::string prepare_error_;
  std::deque<CreateDone> waiting_;  // creations asked for while preparing
  std::map<std::string, Entry, std::less<>> peers_;
  std::uint64_t next_id_ = 1;
  std::size_t starting_ = 0;  // creations the backend has not answered yet
  std::uint64_t epoch_ = 0;   // counts close_all(): creations of an earlier page make no peer
  // The preparation's answer may come after this object has gone.
  std::shared_ptr<LanPeers*> self_ = std::make_shared<LanPeers*>(this);
};

}  // namespace velmio_desktop::lan

namespace velmio_desktop {

// The main page's connections belong to its document: a reload, a
// navigation or the window's end closes them all.
inline void close_lan_peers_of_page(fw::AppHandle& app, const std::shared_ptr<fw::Window>& window,
                                    const fw::WindowEvent& event) {
  if (!window || window->label() != "main") return;
  if (event.kind != fw::WindowEventKind::DocumentReplaced && event.kind != fw::WindowEventKind::Destroyed)
    return;
  if (auto peers = app.states().get<lan::LanPeers>()) peers->close_all();
}

}  // namespace velmio_desktop
