#pragma once
// One peer connection for direct device-to-device transfer: offer/answer,
// ICE candidates and a single ordered data channel. Every call and every
// event but `message` happens on the UI thread (the default main context).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmio_desktop::lan {

// The largest message one send may carry; larger ones are refused.
inline constexpr std::size_t kMaxMessageBytes = 65536;
inline constexpr std::string_view kChannelLabel = "velmio-lan-v1";

enum class SdpType { Offer, Answer };
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// The word the page's connection state uses ("new", "connecting", …).
std::string_view peer_state_name(PeerState state);

struct IceCandidate {
  std::string candidate;  // "candidate:…" as in the session description
  std::string sdp_mid;    // empty when unknown
  unsigned sdp_mline_index = 0;
};

struct PeerMessage {
  bool binary = true;  // false: UTF-8 text
  std::vector<std::uint8_t> data;
};

// None after close() or destruction (a message racing close() may still
// come while it runs).
struct PeerEvents {
  std::function<void(const IceCandidate&)> local_candidate;
  std::function<void(PeerState)> state;
  std::function<void()> channel_open;
  // After the last message.
  std::function<void()> channel_close;
  // A message send() had taken could not be handed to the channel: why.
  // Later sends fail with the same text.
  std::function<void(const std::string&)> send_failed;
  // Each message as it arrives, in order, on the connection's own thread
  // (the UI thread need not turn for it); it must not call the connection.
  std::function<void(PeerMessage)> message;
};

using DescriptionDone = std::function<void(base::Result<std::string>)>;
using StatusDone = std::function<void(base::Status)>;

class PeerConnection {
 public:
  // Destruction tears the connection down as close() does.
  virtual ~PeerConnection() = default;

  // Creates the data channel, then the offer, and sets the offer as the
  // local description; answers with its text.
  virtual void create_offer(DescriptionDone done) = 0;
  // Creates the answer to the remote offer and sets it as the local
  // description; answers with its text.
  virtual void create_answer(DescriptionDone done) = 0;
  virtual void set_remote_description(SdpType type, const std::string& sdp, StatusDone done) = 0;
  virtual base::Status add_ice_candidate(const IceCandidate& candidate) = 0;
  // Takes one message of at most kMaxMessageBytes for the open channel, to
  // leave after those taken before, and answers at once; the message is
  // handed over after the caller's turn of the UI thread. Refuses (and
  // takes nothing) when the message cannot go, an earlier one failed
  // (send_failed), or too much waits to leave already.
  virtual base::Status send(const PeerMessage& message) = 0;
  // Closes the channel and the connection and releases every resource.
  // No event follows; pending description calls answer with an error.
  virtual void close() = 0;
};

struct PeerOptions {
  // The addresses ICE may use. Empty: the machine's own interfaces, as the
  // agent finds them (loopback excluded). No STUN or TURN server is ever set.
  std::vector<std::string> local_addresses;
};

// Whether ICE may try a remote candidate ("candidate:…"). With ICE narrowed
// to given addresses (as tests narrow it to loopback), only a candidate on
// one of them may: a host name would be looked up through the system's
// resolver, and any other address is another machine. Otherwise any may.
bool remote_candidate_allowed(std::string_view candidate, const std::vector<std::string>& local_addresses);

// Makes a connection and answers on the UI thread (at once or later).
using PeerDone = std::function<void(base::Result<std::unique_ptr<PeerConnection>>)>;
using PeerFactory = std::function<void(PeerEvents events, PeerDone done)>;

}  // namespace velmio_desktop::lan
