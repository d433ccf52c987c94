/*
 * Gives connection states their page words and decides whether a remote candidate may be used,
 * comparing its address with the allowed local ones as parsed bytes, so two spellings of one IPv6
 * address match.
 */
#include "lan/peer_connection.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>

namespace velmio_desktop::lan {

namespace {

// An IPv4 or IPv6 address in its text form, as its family and bytes.
struct Address {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Address&) const = default;
};

std::optional<Address> parse_address(const std::string& text) {
  Address address;
  for (int family : {AF_INET, AF_INET6}) {
    // An IPv4 address fills the first 4 bytes and the rest stay zero, so whole arrays can be
    // compared.
    if (inet_pton(family, text.c_str(), address.bytes.data()) == 1) {
      address.family = family;
      return address;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view peer_state_name(PeerState state) {
  switch (state) {
    case PeerState::New:
      return "new";
    case PeerState::Connecting:
      return "connecting";
    case PeerState::Connected:
      return "connected";
    case PeerState::Disconnected:
      return "disconnected";
    case PeerState::Failed:
      return "failed";
    case PeerState::Closed:
      return "closed";
  }
  return "closed";
}

bool remote_candidate_allowed(std::string_view candidate, const std::vector<std::string>& local_addresses) {
  if (local_addresses.empty()) return true;
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> …
  std::string_view rest = candidate;
  for (int field = 0; field < 4; ++field) {
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    rest.remove_prefix(space + 1);
  }
  auto remote = parse_address(std::string(rest.substr(0, rest.find(' '))));
  // A host name does not parse and is refused here. Past this line remote holds a value, so a
  // local entry that fails to parse never equals it.
  if (!remote) return false;
  for (const auto& local : local_addresses)
    if (parse_address(local) == remote) return true;
  return false;
}

}  // namespace velmio_desktop::lan
