#pragma once
// The page's peer connections, by id: each one's events go to the page, and
// the binary messages it receives wait here until the page takes them.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "framework/ipc.h"
#include "framework/result.h"
#include "lan/peer_connection.h"

namespace velmio_desktop::lan {

// Page events: each payload names the connection in `peerId`.
inline constexpr const char* kCandidateEvent = "lan-peer-candidate";  // candidate, sdpMid, sdpMLineIndex
inline constexpr const char* kStateEvent = "lan-peer-state";          // state
inline constexpr const char* kOpenEvent = "lan-peer-open";
inline constexpr const char* kCloseEvent = "lan-peer-close";
// text: the text message itself; binary: `size`, the bytes wait for
// lan_peer_take_message.
inline constexpr const char* kMessageEvent = "lan-peer-message";

// At most this many connections at once.
inline constexpr std::size_t kMaxPeers = 8;
// Received binary messages not yet taken; beyond this the connection is
// closed (the transfer protocol never has more than one in flight).
inline constexpr std::size_t kMaxWaitingMessages = 64;

class LanPeers {
 public:
  using Emit = std::function<void(const char* event, fw::Json payload)>;
  LanPeers(PeerFactory factory, Emit emit) : factory_(std::move(factory)), emit_(std::move(emit)) {}

  fw::Result<std::string> create();
  void create_offer(std::string_view id, DescriptionDone done);
  void create_answer(std::string_view id, DescriptionDone done);
  // `type` is "offer" or "answer".
  void set_remote_description(std::string_view id, std::string_view type, const std::string& sdp,
                              StatusDone done);
  fw::Status add_ice_candidate(std::string_view id, const IceCandidate& candidate);
  fw::Status send(std::string_view id, const PeerMessage& message);
  // The oldest binary message not yet taken.
  fw::Result<fw::Bytes> take_message(std::string_view id);
  // Closes and forgets the connection; an unknown id is no error.
  void close(std::string_view id);
  std::size_t size() const { return peers_.size(); }

 private:
  struct Entry {
    std::unique_ptr<PeerConnection> peer;
    std::deque<fw::Bytes> waiting;
  };
  fw::Result<Entry*> find(std::string_view id);
  void on_message(const std::string& id, PeerMessage message);

  PeerFactory factory_;
  Emit emit_;
  std::map<std::string, Entry, std::less<>> peers_;
  std::uint64_t next_id_ = 1;
};

}  // namespace velmio_desktop::lan
