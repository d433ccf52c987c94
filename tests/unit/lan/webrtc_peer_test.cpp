// Two native peers in one process, connected over loopback.
#include "lan/webrtc_peer.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmio_desktop::lan {
namespace {

using namespace std::chrono_literals;

// Runs the default main context until `done` holds or the time is up.
template <typename F>
bool run_until(F done, std::chrono::milliseconds limit = 15s) {
  // The steady clock keeps the limit right even if the wall clock is changed during a run. `done`
  // is tested before the deadline, so a condition that already holds succeeds without a single
  // main-loop turn.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE makes this turn non-blocking: it dispatches what is ready and returns, so the deadline
    // is still checked when no source fires. The sleep of 1 ms keeps the loop from spinning.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Waits for `done` without turning the main loop.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit) {
  // Nothing queued on the default main context is dispatched from here, so a condition that
  // becomes true during this wait was brought about by other threads.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One end of a connection together with a record of what it reported. The callbacks from events()
// capture `this`, so a Side has to stay at one address while its peer can still call back; the
// tests hold it through a unique_ptr for that reason.
struct Side {
  std::unique_ptr<PeerConnection> peer;
  std::vector<IceCandidate> candidates;
  std::vector<PeerState> states;
  int opens = 0;
  int closes = 0;
  std::vector<std::string> send_failures;

  PeerEvents events() {
    PeerEvents e;
    e.local_candidate = [this](const IceCandidate& c) { candidates.push_back(c); };
    e.state = [this](PeerState s) { states.push_back(s); };
    e.channel_open = [this] { ++opens; };
    e.channel_close = [this] { ++closes; };
    e.send_failed = [this](const std::string& error) { send_failures.push_back(error); };
    // The message handler runs off the main-loop thread, hence the lock. It also counts messages
    // that arrive on the thread that built the Side, which lets a test show that there were none.
    e.message = [this](PeerMessage m) {
      std::lock_guard lock(mutex);
      if (std::this_thread::get_id() == ui) ++messages_on_ui;
      messages.push_back(std::move(m));
    };
    return e;
  }
  // What arrived so far (messages come on the connection's own thread).
  std::deque<PeerMessage> received() {
    // Returns a copy made under the lock, so a test can index and compare at leisure while further
    // messages arrive.
    std::lock_guard lock(mutex);
    return messages;
  }
  std::size_t received_count() { return received().size(); }
  int received_on_ui() {
    std::lock_guard lock(mutex);
    return messages_on_ui;
  }

 private:
  std::mutex mutex;
  std::deque<PeerMessage> messages;
  int messages_on_ui = 0;
  // Taken at construction, so a Side must be built on the thread that turns the main loop;
  // otherwise messages_on_ui compares against the wrong thread.
  std::thread::id ui = std::this_thread::get_id();
};

// Narrows ICE to a single address, so the tests do not depend on which network interfaces the
// machine has.
PeerOptions loopback() { return PeerOptions{{"127.0.0.1"}}; }

// The Side is created first because the peer needs its callbacks at creation. If creation fails,
// the error is recorded as a test failure and the Side comes back with a null peer.
std::unique_ptr<Side> make_side() {
  auto side = std::make_unique<Side>();
  auto peer = create_webrtc_peer(loopback(), side->events());
  EXPECT_TRUE(peer) << (peer ? "" : peer.error());
  if (peer) side->peer = std::move(peer).value();
  return side;
}

// Turns a callback-style call into a return value by running the main loop until the callback has
// stored its result. An answer given inside `start` works as well, since run_until looks before it
// turns the loop. The optional means T needs no default constructor.
template <typename T>
T await(std::function<void(std::function<void(T)>)> start) {
  std::optional<T> out;
  start([&](T v) { out.emplace(std::move(v)); });
  EXPECT_TRUE(run_until([&] { return out.has_value(); }));
  return std::move(*out);
}

// The result type is spelled out because await cannot deduce T from a generic lambda.
base::Result<std::string> offer_of(Side& s) {
  return await<base::Result<std::string>>([&](auto done) { s.peer->create_offer(done); });
}
base::Result<std::string> answer_of(Side& s) {
  return await<base::Result<std::string>>([&](auto done) { s.peer->create_answer(done); });
}
// The Status is returned rather than asserted, so the same helper serves the handshake and the
// test that expects a bad description to be refused.
base::Status set_remote(Side& s, SdpType type, const std::string& sdp) {
  return await<base::Status>([&](auto done) { s.peer->set_remote_description(type, sdp, done); });
}

// Offer, answer and candidates both ways until both channels are open;
// candidates keep flowing while it waits, as signalling would carry them.
void connect(Side& offerer, Side& answerer) {
  // The order is fixed by the offer/answer model: the answerer needs the offer before it can
  // answer, and the offerer needs that answer to finish. ASSERT_* returns from this function only,
  // so after a failure here the calling test carries on to its own checks.
  auto offer = offer_of(offerer);
  ASSERT_TRUE(offer) << offer.error();
  auto offered = set_remote(answerer, SdpType::Offer, *offer);
  ASSERT_TRUE(offered) << offered.error();
  auto answer = answer_of(answerer);
  ASSERT_TRUE(answer) << answer.error();
  auto answered = set_remote(offerer, SdpType::Answer, *answer);
  ASSERT_TRUE(answered) << answered.error();
  // How many candidates have been passed on in each direction. The lambda below runs many times
  // while the vectors grow, and the counters make sure each candidate is given once: with three
  // gathered and to_answerer at 2, only index 2 is added on that pass.
  std::size_t to_answerer = 0, to_offerer = 0;
  ASSERT_TRUE(run_until([&] {
    for (; to_answerer < offerer.candidates.size(); ++to_answerer)
      EXPECT_TRUE(answerer.peer->add_ice_candidate(offerer.candidates[to_answerer]));
    for (; to_offerer < answerer.candidates.size(); ++to_offerer)
      EXPECT_TRUE(offerer.peer->add_ice_candidate(answerer.candidates[to_offerer]));
    // Asks for at least one opening; the exact count is left to the first test.
    return offerer.opens > 0 && answerer.opens > 0;
  })) << "candidates "
      << offerer.candidates.size() << " / " << answerer.candidates.size();
}

// Bytes that make shifted or swapped pieces visible. `i * 31` alone repeats every 256 bytes, so `i
// >> 8` moves each block on by one: with seed 7, byte 0 is 7, byte 1 is 38, and byte 256 is 8
// instead of 7 again. The cast keeps the low eight bits.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return data;
}

std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
// The directory iterator itself holds a descriptor while it counts, so the result includes it.
// Since that applies to each reading, comparing two readings is unaffected.
std::size_t open_descriptors() { return entries_of("/proc/self/fd"); }
std::size_t threads() { return entries_of("/proc/self/task"); }

// The inet sockets this process holds: "proto local remote" per socket,
// addresses as the kernel's tables spell them (hex).
std::vector<std::string> own_inet_sockets() {
  // Joins two views of the kernel: the tables give addresses by socket inode, while the links
  // under /proc/self/fd tell which inodes this process holds. The tables alone would also list
  // sockets of other processes.
  std::map<std::string, std::string> by_inode;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(std::string("/proc/self/net/") + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Queue sizes and timer values are each joined by a colon, so they read as one field, which
      // puts the inode in tenth place.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      by_inode[inode] = std::string(table) + " " + local + " " + remote;
    }
  }
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error_code, a descriptor that is gone by the time its link is read is skipped
    // instead of throwing.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 5 are taken from
    // position 8, giving "12345".
    auto it = by_inode.find(target.substr(8, target.size() - 9));
    // Sockets of other families, such as Unix ones, are in none of the four tables and drop out
    // here.
    if (it != by_inode.end()) out.push_back(it->second);
  }
  return out;
}

// 127.0.0.1 or nothing (0.0.0.0), either port, in the kernel's IPv4 spelling;
// IPv6 sockets are none of ours.
bool loopback_or_unset(const std::string& hex) {
  auto address = hex.substr(0, hex.find(':'));
  return address == "0100007F" || address == "00000000";
}

TEST(WebRtcPeer, OfferAnswerOpensOneChannelAndReportsConnected) {
  auto a = make_side(), b = make_side();
  connect(*a, *b);
  EXPECT_EQ(a->opens, 1);
  EXPECT_EQ(b->opens, 1);
  // The channel may open before the Connected state is reported, so this waits separately. Only
  // the latest state counts; earlier ones remain in the list.
  ASSERT_TRUE(run_until([&] {
    return !a->states.empty() && a->states.back() == PeerState::Connected && !b->states.empty() &&
           b->states.back() == PeerState::Connected;
  }));
  // Only host candidates on the address ICE was given.
  for (const auto& c : a->candidates) {
    EXPECT_NE(c.candidate.find("127.0.0.1"), std::string::npos) << c.candidate;
    EXPECT_NE(c.candidate.find("typ host"), std::string::npos) << c.candidate;
    EXPECT_FALSE(c.sdp_mid.empty());
  }
}

TEST(WebRtcPeer, CarriesFullSizeBinaryAndTextMessagesBothWaysInOrder) {
  auto a = make_side(), b = make_side();
  connect(*a, *b);
  auto big = pattern(kMaxMessageBytes, 7);
  auto other = pattern(kMaxMessageBytes, 91);
  // All four sends happen before the main loop turns again, so each side has to keep its own order
  // while messages wait. Side a follows a full-size binary message with a tiny text one, which
  // would overtake it if order were lost.
  for (auto [side, message] :
       {std::pair{a.get(), PeerMessage{true, big}}, std::pair{a.get(), PeerMessage{false, {'{', '}'}}},
        std::pair{b.get(), PeerMessage{true, other}}, std::pair{b.get(), PeerMessage{true, {1}}}}) {
    auto sent = side->peer->send(message);
    ASSERT_TRUE(sent) << (side == a.get() ? "a: " : "b: ") << sent.error();
  }
  ASSERT_TRUE(run_until([&] { return b->received_count() == 2 && a->received_count() == 2; }));
  auto at_b = b->received(), at_a = a->received();
  EXPECT_TRUE(at_b[0].binary);
  EXPECT_EQ(at_b[0].data, big);
  EXPECT_FALSE(at_b[1].binary);
  EXPECT_EQ(std::string(at_b[1].data.begin(), at_b[1].data.end()), "{}");
  EXPECT_EQ(at_a[0].data, other);
  EXPECT_EQ(at_a[1].data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(a->received_on_ui() + b->received_on_ui(), 0) << "messages come on the connection's thread";
}

TEST(WebRtcPeer, SendTakesMessagesInOrderUpToItsBoundAndHandsThemOverLater) {
  auto a = make_side(), b = make_side();
  connect(*a, *b);
  // No main-loop turn between the sends: nothing has been handed over yet.
  std::size_t taken = 0;
  // Stops at the first refusal, leaving `taken` as the number accepted. The index doubles as the
  // seed, so each payload tells its place in the sequence; 64 only keeps the loop finite if
  // nothing is refused.
  for (; taken < 64; ++taken)
    if (!a->peer->send({true, pattern(kMaxMessageBytes, static_cast<std::uint8_t>(taken))})) break;
  EXPECT_GE(taken, 2u) << "a few full messages are taken at once";
  EXPECT_LT(taken, 64u) << "what waits to leave is bounded";
  EXPECT_EQ(b->received_count(), 0u);
  // Handed over on the next turn, then delivered without the main loop.
  g_main_context_iteration(nullptr, FALSE);
  // wait_until is used on purpose: after that single turn, delivery must need nothing more from
  // the main loop.
  ASSERT_TRUE(wait_until([&] { return b->received_count() == taken; }, 30s));
  auto got = b->received();
  for (std::size_t i = 0; i < taken; ++i)
    EXPECT_EQ(got[i].data, pattern(kMaxMessageBytes, static_cast<std::uint8_t>(i))) << i;
  EXPECT_TRUE(a->peer->send({false, {'o', 'k'}})) << "room again once handed over";
  EXPECT_TRUE(a->send_failures.empty());
}

TEST(WebRtcPeer, WhatSendTookLeavesBeforeTheClose) {
  auto a = make_side(), b = make_side();
  connect(*a, *b);
  const std::string last = R"({"type":"closed"})";
  // A successful send only means that the message was taken. The close below follows directly, so
  // the message is still waiting when the connection starts to shut down.
  ASSERT_TRUE(a->peer->send({false, std::vector<std::uint8_t>(last.begin(), last.end())}));
  a->peer->close();  // before the main loop turned to hand the message over
  ASSERT_TRUE(run_until([&] { return b->closes > 0; }));
  // No extra wait for the message: once the close has been seen, it must already be there.
  auto got = b->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0].data.begin(), got[0].data.end()), last);
}

TEST(WebRtcPeer, RefusesWhatCannotBeSent) {
  auto a = make_side(), b = make_side();
  EXPECT_FALSE(a->peer->send({true, {1, 2}})) << "no channel yet";
  connect(*a, *b);
  struct Case {
    const char* what;
    PeerMessage message;
  } cases[] = {
      {"one byte over the ceiling", {true, std::vector<std::uint8_t>(kMaxMessageBytes + 1)}},
      {"text that is not UTF-8", {false, {0xff, 0xfe}}},
      {"text with a NUL", {false, {'a', 0, 'b'}}},
  };
  // These run on an open channel, so each refusal comes from the message itself and not from a
  // missing connection.
  for (const auto& c : cases) EXPECT_FALSE(a->peer->send(c.message)) << c.what;
  EXPECT_FALSE(set_remote(*a, SdpType::Answer, "not a description"));
  // The candidate is otherwise well formed; the line break inside it would begin a second SDP
  // line, and that is what gets it refused.
  EXPECT_FALSE(a->peer->add_ice_candidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\na=x", "", 0}));
}

TEST(WebRtcPeer, RemoteCloseReachesThePeerAndCloseStopsEvents) {
  auto a = make_side(), b = make_side();
  connect(*a, *b);
  a->peer->close();
  EXPECT_TRUE(run_until([&] { return b->closes > 0; }));
  EXPECT_FALSE(a->peer->send({true, {1}}));
  // A closed peer must still answer the callback, with an error. If it stayed silent, await would
  // run into its time limit.
  EXPECT_FALSE(offer_of(*a));
  EXPECT_FALSE(b->peer->send({true, {1}})) << "the channel is closed on both sides";
  EXPECT_EQ(a->closes, 0) << "no event after close()";
}

TEST(WebRtcPeer, NarrowedIceHoldsSocketsOnlyOnItsAddresses) {
  // No STUN or TURN server, no port-mapping multicast, no other interface:
  // every socket the connections hold is bound to loopback (and a loopback
  // socket cannot reach another machine).
  auto a = make_side(), b = make_side();
  connect(*a, *b);
  auto sockets = own_inet_sockets();
  // Without this check an empty list would let the loop below pass without testing anything.
  EXPECT_FALSE(sockets.empty());
  for (const auto& socket : sockets) {
    std::istringstream fields(socket);
    std::string proto, local, remote;
    fields >> proto >> local >> remote;
    EXPECT_TRUE(proto == "tcp" || proto == "udp") << socket;
    // The next check accepts an unset address, which is normal for the remote end of an
    // unconnected socket. For the local end it would mean listening on every interface, so that is
    // ruled out first.
    EXPECT_NE(local.substr(0, 8), "00000000") << "bound to every interface: " << socket;
    EXPECT_TRUE(loopback_or_unset(local) && loopback_or_unset(remote)) << socket;
  }
}

TEST(WebRtcPeer, NarrowedIceTriesOnlyRemoteCandidatesOnItsAddresses) {
  // The IPv6 entry is written short here and in full in the third case, so the match has to be by
  // address value, not by text.
  std::vector<std::string> narrowed{"127.0.0.1", "::1"};
  struct Case {
    const char* candidate;
    bool allowed;
  } cases[] = {
      {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", true},
      {"candidate:2 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active", true},
      {"candidate:3 1 udp 2122262783 0:0:0:0:0:0:0:1 40001 typ host", true},
      {"candidate:4 1 udp 2122260223 192.168.1.20 40002 typ host", false},
      {"candidate:5 1 udp 2122260223 2a52c7b5-5ba4-4c3f-a1f8-4b3e0ac3c5d2.local 40003 typ host", false},
      {"candidate:6 1 udp 1686052607 203.0.113.9 40004 typ srflx raddr 0.0.0.0 rport 0", false},
      {"candidate:7 1 udp", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_candidate_allowed(c.candidate, narrowed), c.allowed) << c.candidate;
    // An empty list means no narrowing, and then even the malformed and empty candidates are let
    // through.
    EXPECT_TRUE(remote_candidate_allowed(c.candidate, {})) << "not narrowed: " << c.candidate;
  }
}

TEST(WebRtcPeer, PreparationAnswersLaterOnTheUiThreadOnce) {
  std::vector<std::string> answers;
  auto ui = std::this_thread::get_id();
  // The second request is made while the first is still unanswered, so both callers must get their
  // own answer from one preparation.
  for (int i = 0; i < 2; ++i)
    prepare_webrtc([&](base::Status s) {
      EXPECT_EQ(std::this_thread::get_id(), ui);
      answers.push_back(s ? "ok" : s.error());
    });
  EXPECT_TRUE(answers.empty()) << "never inside the call";
  ASSERT_TRUE(run_until([&] { return answers.size() == 2; }, 30s));
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", "ok"}));
  prepare_webrtc([&](base::Status s) { answers.push_back(s ? "ok" : s.error()); });
  EXPECT_EQ(answers.size(), 2u) << "never inside the call, also once prepared";
  ASSERT_TRUE(run_until([&] { return answers.size() == 3; }));
}

TEST(WebRtcPeer, BackgroundCreationAnswersLaterOnTheUiThreadInOrderAndConnects) {
  auto a = std::make_unique<Side>(), b = std::make_unique<Side>();
  std::vector<char> order;
  auto ui = std::this_thread::get_id();
  // `side` and `name` are captured by value because the callback runs after the loop has moved on;
  // `order` outlives the wait below and can stay a reference.
  for (auto [side, name] : {std::pair{a.get(), 'a'}, std::pair{b.get(), 'b'}})
    create_webrtc_peer_in_background(loopback(), side->events(), [&, side, name](auto peer) {
      EXPECT_EQ(std::this_thread::get_id(), ui);
      // Returns from the callback only. `order` then stays short, and the wait for two entries
      // fails the test.
      ASSERT_TRUE(peer) << peer.error();
      side->peer = std::move(peer).value();
      order.push_back(name);
    });
  EXPECT_TRUE(order.empty()) << "never answered inside the call";
  ASSERT_TRUE(run_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
  connect(*a, *b);
}

TEST(WebRtcPeer, TeardownReleasesEveryDescriptor) {
  {
    // The first connection makes the process's certificate and threads.
    auto a = make_side(), b = make_side();
    connect(*a, *b);
  }
  // A condition that never holds makes this a plain 200 ms of main-loop turns, time for the first
  // pair's teardown before the baseline is read. The false result is expected.
  run_until([] { return false; }, 200ms);
  std::size_t before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    auto a = make_side(), b = make_side();
    connect(*a, *b);
    ASSERT_TRUE(a->peer->send({true, pattern(kMaxMessageBytes, 3)}));
    ASSERT_TRUE(run_until([&] { return b->received_count() > 0; }));
    a->peer->close();
    // One side is closed explicitly and the other simply destroyed, so both ways of ending a
    // connection have to give their descriptors back.
    b.reset();
  }
  // "At most" rather than "equal", because something left from the warm-up pair may also go away
  // after the baseline was taken.
  EXPECT_TRUE(run_until([&] { return open_descriptors() <= before; }, 3s))
      << "before " << before << ", after " << open_descriptors();
}

TEST(WebRtcPeer, FinishingClosesEndsTheGracePeriodAtOnceWithNoThreadLeft) {
  {
    auto a = make_side(), b = make_side();
    connect(*a, *b);
  }
  // Turns the main loop for a while after the warm-up pair is gone, so that its leftovers do not
  // inflate the two baselines.
  run_until([] { return false; }, 1500ms);
  std::size_t fds = open_descriptors(), before = threads();
  for (int round = 0; round < 2; ++round) {
    auto a = make_side(), b = make_side();
    connect(*a, *b);
    a->peer->close();
    b->peer->close();
    // As at the end of the process: no main loop runs the grace timers.
    finish_closing_webrtc_peers();
    // No main-loop turn lies between the closes and this count, so the descriptors must already be
    // free when the finishing call returns.
    EXPECT_LE(open_descriptors(), fds) << "round " << round;
  }
  // Threads of stopped elements end on their own, without the main loop.
  auto end = std::chrono::steady_clock::now() + 3s;
  while (threads() > before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  // Checked once more after the loop, which also ends when its three seconds are up.
  EXPECT_LE(threads(), before);
}

}  // namespace
}  // namespace velmio_desktop::lan
