// The lan_peer_* commands as the dispatcher runs them, over the fake
// application and a fake peer connection.
#include "commands/lan_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/recording_responder.h"
#include "framework/testing/replies.h"
#include "lan/lan_peers.h"

namespace velmio_desktop {
namespace {

using lan::PeerEvents;
using lan::PeerMessage;

using fw::testing::RecordingResponder;

// Answers inside the call itself, so a test can check a command's reply as soon as the dispatch
// returns. Calls and sent messages are kept in order for comparison.
struct FakePeer : lan::PeerConnection {
  PeerEvents events;
  std::vector<std::string> calls;
  std::vector<PeerMessage> sent;
  // Points at a flag owned by the test, because the peer may be destroyed along with its
  // connection and could not be asked afterwards.
  bool* closed = nullptr;
  void create_offer(lan::DescriptionDone done) override {
    calls.push_back("offer");
    done(std::string("v=0 offer"));
  }
  // Fails after recording the call, which lets a test check both that the request arrived and that
  // its error text reached the page.
  void create_answer(lan::DescriptionDone done) override {
    calls.push_back("answer");
    done(base::err("no remote offer"));
  }
  void set_remote_description(lan::SdpType type, const std::string& sdp, lan::StatusDone done) override {
    calls.push_back(std::string(type == lan::SdpType::Offer ? "remote offer " : "remote answer ") + sdp);
    done({});
  }
  base::Status add_ice_candidate(const lan::IceCandidate& c) override {
    calls.push_back("candidate " + c.candidate + " " + c.sdp_mid + " " + std::to_string(c.sdp_mline_index));
    return {};
  }
  base::Status send(const PeerMessage& m) override {
    // A message of exactly kMaxMessageBytes passes and one byte more is refused. A refused message
    // is not added to `sent`.
    if (m.data.size() > lan::kMaxMessageBytes) return base::err("too large");
    sent.push_back(m);
    return {};
  }
  void close() override {
    if (closed) *closed = true;
  }
};

// The application's end of a page's port: keeps what it was sent, and hands
// the test the handlers through which the page's messages and end arrive.
struct FakePort : fw::Port {
  struct Sent {
    // The tests expect 'b' for a binary message, 't' for text, 'c' for the channel's close with no
    // data, and 'e' for an error with its reason as the data.
    std::uint8_t tag;
    std::string data;
    bool operator==(const Sent&) const = default;
  };
  // `message` stays empty until this runs, so testing it tells whether the port was ever started.
  void start(MessageHandler m, ClosedHandler c) override {
    message = std::move(m);
    closed_handler = std::move(c);
  }
  bool send(std::uint8_t tag, const std::uint8_t* data, std::size_t size) override {
    // A false return stands for a port that can take no more. Nothing is recorded, so `sent` holds
    // just what was accepted.
    if (closed || refuse) return false;
    sent.push_back({tag, std::string(data, data + size)});
    return true;
  }
  void close() override { closed = true; }
  MessageHandler message;
  ClosedHandler closed_handler;
  std::vector<Sent> sent;
  bool closed = false;
  bool refuse = false;
};

class LanCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    main = app.add_window("main");
    app.add_window("message-notifications");
    lan::PeerBackend backend;
    backend.create = [this](PeerEvents events, lan::PeerDone done) {
      // Fails before a peer is made, so `peers` gains no entry for a failed creation.
      if (!factory_error.empty()) return done(base::err(factory_error));
      auto peer = std::make_unique<FakePeer>();
      peer->events = std::move(events);
      // Indexed by order of creation, not by id. The set of connections owns the peer once `done`
      // has run, so the raw pointer is good only until that connection closes.
      peers.push_back(peer.get());
      if (held_creations) {
        // std::function needs a callable that can be copied, and a unique_ptr capture can't be.
        // The shared_ptr around it lets the closure be stored and still give the peer away when it
        // runs.
        auto held = std::make_shared<std::unique_ptr<FakePeer>>(std::move(peer));
        starting.push_back([done, held] { done(std::unique_ptr<lan::PeerConnection>(std::move(*held))); });
        return;
      }
      done(std::unique_ptr<lan::PeerConnection>(std::move(peer)));
    };
    // Without this the backend has no preparation step and a creation goes straight to `create`.
    // The flag is read once, here, so changing it after SetUp has no effect.
    if (held_preparation)
      backend.prepare = [this](lan::StatusDone done) {
        ++preparations;
        prepared = std::move(done);
      };
    register_lan_commands(bodies, std::move(backend));
  }

  // Dispatches without waiting for the answer.
  std::shared_ptr<RecordingResponder> start(const std::string& command, fw::Body body,
                                            fw::Headers headers = {}) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_TRUE(invoke_dispatch(
        bodies, fw::testing::window_request(app, command, std::move(body), responder, std::move(headers))))
        << command;
    return responder;
  }
  // For commands expected to answer during the dispatch. If none came, the placeholder error lets
  // the test fail with readable text rather than read an empty optional.
  fw::Reply run(const std::string& command, fw::Body body, fw::Headers headers = {}) {
    auto responder = start(command, std::move(body), std::move(headers));
    EXPECT_TRUE(responder->reply) << command;
    return responder->reply ? *responder->reply : fw::reply_error("<unanswered>");
  }
  // Expects success and gives the reply as JSON, or a null value where the reply has no JSON form.
  fw::Json ok(const std::string& command, fw::Json args) {
    auto reply = run(command, std::move(args));
    auto* error = std::get_if<base::Error>(&reply);
    EXPECT_FALSE(error) << command << ": " << (error ? error->message : "");
    return fw::testing::reply_json(reply).value_or(fw::Json());
  }
  void ok_reply(const fw::Reply& reply) {
    EXPECT_FALSE(std::holds_alternative<base::Error>(reply)) << error_of(reply);
  }
  // A success gives the marker text, so comparing it with an expected message fails and shows why.
  std::string error_of(const fw::Reply& reply) {
    auto* e = std::get_if<base::Error>(&reply);
    return e ? e->message : "<no error>";
  }
  // The peer id and kind travel as headers because the body is the message itself, passed on as
  // raw bytes.
  fw::Reply send(const std::string& id, fw::Body body, std::string kind = "binary") {
    fw::Headers h;
    h.set("x-velmio-peer", id);
    h.set("x-velmio-kind", std::move(kind));
    return run("lan_peer_send", std::move(body), std::move(h));
  }
  std::string create() { return ok("lan_peer_create", fw::Json::object()).get<std::string>(); }
  // Opens the connection's port as the page's port call does.
  fw::Reply open_port(const std::string& id, std::shared_ptr<fw::Port> port) {
    auto responder = std::make_shared<RecordingResponder>();
    auto request = fw::testing::window_request(app, "lan_peer_port", fw::Json{{"peerId", id}}, responder);
    // The port goes on the request beside the JSON arguments, which still carry only the peer id.
    request.port = std::move(port);
    EXPECT_TRUE(invoke_dispatch(bodies, std::move(request)));
    return responder->reply ? *responder->reply : fw::reply_error("<unanswered>");
  }
  // Collects one event's payloads in the order sent, and fails the test if any went to a window
  // other than "main", such as the notifications window that SetUp also adds.
  std::vector<fw::Json> payloads(const std::string& event) {
    std::vector<fw::Json> out;
    for (const auto& e : app.events)
      if (e.event == event) {
        EXPECT_EQ(e.target, "main") << event;
        out.push_back(e.payload);
      }
    return out;
  }

  fw::testing::FakeApp app;
  std::shared_ptr<fw::testing::FakeWindow> main;
  CommandBodies bodies;
  std::vector<FakePeer*> peers;
  std::string factory_error;
  // Set before SetUp: the backend's preparation answers only when the test says.
  bool held_preparation = false;
  // Set at any time: creations answer only when the test runs `starting`.
  bool held_creations = false;
  std::vector<std::function<void()>> starting;
  int preparations = 0;
  lan::StatusDone prepared;
};

class LanCommandsPreparing : public LanCommands {
 protected:
  // The flag has to be set before the base SetUp, which decides there whether to install the
  // preparation.
  void SetUp() override {
    held_preparation = true;
    LanCommands::SetUp();
  }
};

TEST_F(LanCommands, DescriptionsAndCandidatesReachTheNamedPeer) {
  auto a = create(), b = create();
  EXPECT_NE(a, b);
  EXPECT_EQ(ok("lan_peer_create_offer", {{"peerId", a}}), "v=0 offer");
  ok("lan_peer_set_remote_description", {{"peerId", b}, {"type", "offer"}, {"sdp", "v=0 offer"}});
  ok("lan_peer_add_ice_candidate",
     {{"peerId", b}, {"candidate", "candidate:1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
  // The fake records "answer" before it fails, so the call still appears in the list checked for
  // the first peer.
  EXPECT_EQ(error_of(run("lan_peer_create_answer", fw::Json{{"peerId", a}})), "no remote offer");
  EXPECT_EQ(peers[0]->calls, (std::vector<std::string>{"offer", "answer"}));
  // The fake writes a candidate as the word "candidate", the candidate string, the mid and the
  // index, hence "candidate candidate:1 0 0".
  EXPECT_EQ(peers[1]->calls,
            (std::vector<std::string>{"remote offer v=0 offer", "candidate candidate:1 0 0"}));

  // The middle two cases name the live peer `a`, so their errors must come from the bad type or
  // index. The first and last name a peer that was never created.
  struct Case {
    const char* command;
    fw::Json args;
    const char* error;
  } cases[] = {
      {"lan_peer_create_offer", {{"peerId", "peer-99"}}, "no such peer connection"},
      {"lan_peer_set_remote_description",
       {{"peerId", a}, {"type", "pranswer"}, {"sdp", "v=0"}},
       "the description type must be offer or answer"},
      {"lan_peer_add_ice_candidate",
       {{"peerId", a}, {"candidate", "c"}, {"sdpMid", ""}, {"sdpMLineIndex", 70000}},
       "the m-line index is out of range"},
      {"lan_peer_receive", {{"peerId", "peer-99"}}, "no such peer connection"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(run(c.command, c.args)), c.error) << c.command;
}

TEST_F(LanCommands, PeerEventsGoToTheMainPageNamedByPeer) {
  auto id = create();
  auto& events = peers[0]->events;
  events.local_candidate({"candidate:7 1 udp 1 127.0.0.1 5000 typ host", "0", 0});
  events.state(lan::PeerState::Connected);
  events.channel_open();
  EXPECT_EQ(payloads(lan::kCandidateEvent),
            std::vector<fw::Json>({{{"peerId", id},
                                    {"candidate", "candidate:7 1 udp 1 127.0.0.1 5000 typ host"},
                                    {"sdpMid", "0"},
                                    {"sdpMLineIndex", 0}}}));
  EXPECT_EQ(payloads(lan::kStateEvent), std::vector<fw::Json>({{{"peerId", id}, {"state", "connected"}}}));
  EXPECT_EQ(payloads(lan::kOpenEvent).size(), 1u);
}

TEST_F(LanCommands, SendTakesRawBytesOrTextAndNothingElse) {
  auto id = create();
  // Exactly the largest size allowed, so the limit is shown to be inclusive; the same size plus
  // one is refused further down.
  fw::Bytes full(lan::kMaxMessageBytes, 0xab);
  ok_reply(send(id, full));
  ok_reply(send(id, fw::Bytes{'{', '}'}, "text"));
  ASSERT_EQ(peers[0]->sent.size(), 2u);
  EXPECT_TRUE(peers[0]->sent[0].binary);
  EXPECT_EQ(peers[0]->sent[0].data, full);
  EXPECT_FALSE(peers[0]->sent[1].binary);

  // Numbers that would each fit in a byte are still refused when they come as a JSON array: the
  // body's form decides, not its content.
  EXPECT_EQ(error_of(send(id, fw::Json::array({1, 2, 3}))), "the message must be sent as raw bytes");
  EXPECT_EQ(error_of(send(id, fw::Bytes{1}, "blob")), "the message kind must be binary or text");
  EXPECT_EQ(error_of(send("peer-99", fw::Bytes{1})), "no such peer connection");
  // Sent through run() without headers, so the id is absent rather than unknown, and the two have
  // different errors.
  EXPECT_EQ(error_of(run("lan_peer_send", fw::Bytes{1})), "missing the peer connection id");
  EXPECT_EQ(error_of(send(id, fw::Bytes(lan::kMaxMessageBytes + 1))), "too large");
  // Still the two good messages: none of the refused ones reached the peer's list.
  EXPECT_EQ(peers[0]->sent.size(), 2u);
}

TEST_F(LanCommands, ReceivedMessagesAreTakenInOrderAndTheCloseComesAfterTheLast) {
  auto id = create();
  auto& events = peers[0]->events;
  events.message({true, {1, 2, 3}});
  events.message({false, {'o', 'k'}});
  // 0xff can't occur in UTF-8. The text is expected with U+FFFD in its place, so one bad byte does
  // not lose the message or break the JSON reply.
  events.message({false, {'a', 0xff, 'b'}});
  auto receive = [&] { return start("lan_peer_receive", fw::Json{{"peerId", id}}); };
  EXPECT_EQ(fw::testing::reply_bytes(*receive()->reply), (fw::Bytes{1, 2, 3}));
  EXPECT_EQ(fw::testing::reply_json(*receive()->reply), (fw::Json{{"text", "ok"}}));
  EXPECT_EQ(fw::testing::reply_json(*receive()->reply), (fw::Json{{"text", "a\uFFFDb"}}));

  // Nothing waiting: the call is answered by the next message.
  auto waiting = receive();
  EXPECT_FALSE(waiting->reply);
  // The second call is refused at once and the first keeps its place, as the next message shows by
  // answering `waiting`.
  EXPECT_EQ(error_of(*receive()->reply), "a receive call is already waiting");
  events.message({true, {4}});
  ASSERT_TRUE(waiting->reply);
  EXPECT_EQ(fw::testing::reply_bytes(*waiting->reply), (fw::Bytes{4}));

  events.message({true, {5}});
  // The close queues behind the message still waiting: the next receive gets 5 and the one after
  // it gets the closed reply.
  events.channel_close();
  EXPECT_EQ(fw::testing::reply_bytes(*receive()->reply), (fw::Bytes{5}));
  EXPECT_EQ(fw::testing::reply_json(*receive()->reply), (fw::Json{{"closed", true}}));
  EXPECT_TRUE(app.events.empty());  // none of it went as an event
}

TEST_F(LanCommands, AFailedSendEndsTheReceivesAfterTheMessagesBeforeIt) {
  auto id = create();
  auto& events = peers[0]->events;
  events.message({true, {1}});
  events.send_failed("the channel went away");
  events.message({true, {2}});  // nothing is taken after the failure
  auto receive = [&] { return start("lan_peer_receive", fw::Json{{"peerId", id}}); };
  EXPECT_EQ(fw::testing::reply_bytes(*receive()->reply), (fw::Bytes{1}));
  EXPECT_EQ(fw::testing::reply_json(*receive()->reply), (fw::Json{{"error", "the channel went away"}}));
  // The failure is handed over once. After it a receive waits again, and the message 2 sent after
  // the failure never shows up.
  EXPECT_FALSE(receive()->reply);
  // A failure while a receive call waits answers it.
  auto other = create();
  auto waiting = start("lan_peer_receive", fw::Json{{"peerId", other}});
  peers[1]->events.send_failed("refused");
  ASSERT_TRUE(waiting->reply);
  EXPECT_EQ(fw::testing::reply_json(*waiting->reply), (fw::Json{{"error", "refused"}}));
}

// Answered from whichever thread resolves it; read once `answered` is set.
struct ThreadedResponder : fw::Responder {
  // The reply is written before the flag is set, and the atomic store makes it visible to a thread
  // that then sees `answered_` true. In the other order a reader could meet a half-written reply.
  void resolve(fw::Reply r) override {
    reply = std::move(r);
    answered_.store(true);
  }
  bool answered() const override { return answered_.load(); }
  std::optional<fw::Reply> reply;
  std::atomic<bool> answered_{false};
};

TEST_F(LanCommands, MessagesFromTheConnectionsThreadReachTheReceiveCallsInOrder) {
  auto id = create();
  auto events = peers[0]->events;
  constexpr int kMessages = 200;
  // Counts messages the test has received. The sending thread compares it with its own index and
  // yields once half of kMaxWaitingMessages is outstanding, so a slow reader does not set off the
  // flood limit.
  std::atomic<int> taken = 0;
  std::thread connection([&] {
    for (int i = 0; i < kMessages; ++i) {
      // Never as many waiting as would close the connection.
      while (i - taken.load() >= static_cast<int>(lan::kMaxWaitingMessages) / 2) std::this_thread::yield();
      // Indexes run from 0 to 199, so each fits in one byte and the received byte can be compared
      // directly with its position.
      events.message({true, {static_cast<std::uint8_t>(i)}});
    }
  });
  std::vector<int> got;
  // Shared by the whole loop, so a lost reply ends the waiting after a minute instead of hanging
  // the run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < kMessages && std::chrono::steady_clock::now() < deadline) {
    auto responder = std::make_shared<ThreadedResponder>();
    // A receive may be answered during the dispatch, if a message is queued, or later from the
    // connection's thread. The plain recording responder is therefore not used here.
    auto request = fw::testing::window_request(app, "lan_peer_receive", fw::Json{{"peerId", id}}, responder);
    ASSERT_TRUE(invoke_dispatch(bodies, std::move(request)));
    while (!responder->answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(responder->answered());
    auto bytes = fw::testing::reply_bytes(*responder->reply);
    ASSERT_TRUE(bytes && bytes->size() == 1) << error_of(*responder->reply);
    got.push_back((*bytes)[0]);
    // Raised only after the byte is stored, which lets the sending thread move on by one.
    ++taken;
  }
  connection.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(LanCommands, ClosingTheConnectionAnswersAWaitingReceive) {
  auto id = create();
  auto waiting = start("lan_peer_receive", fw::Json{{"peerId", id}});
  ok("lan_peer_close", {{"peerId", id}});
  ASSERT_TRUE(waiting->reply);
  // The page gets the same reply as when the channel closes by itself, so its receive loop needs
  // one way to end.
  EXPECT_EQ(fw::testing::reply_json(*waiting->reply), (fw::Json{{"closed", true}}));
}

TEST_F(LanCommands, AFloodOfUntakenMessagesClosesThePeer) {
  auto id = create();
  bool closed = false;
  peers[0]->closed = &closed;
  auto events = peers[0]->events;  // the peer goes away inside the last call
  // The bound is inclusive, so kMaxWaitingMessages + 1 messages go in with no receive call. The
  // last one is over the limit and closes the peer.
  for (std::size_t i = 0; i <= lan::kMaxWaitingMessages; ++i) events.message({true, {1}});
  EXPECT_TRUE(closed);
  // The page did not ask for this close, so it is told by a state event; afterwards the id is
  // unknown.
  EXPECT_EQ(payloads(lan::kStateEvent), std::vector<fw::Json>({{{"peerId", id}, {"state", "closed"}}}));
  EXPECT_EQ(error_of(run("lan_peer_receive", fw::Json{{"peerId", id}})), "no such peer connection");
}

TEST_F(LanCommands, ConnectionsAreCappedAndCloseFreesOne) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < lan::kMaxPeers; ++i) ids.push_back(create());
  // The cap counts connections that are open, so this creation must fail while all kMaxPeers are
  // held.
  EXPECT_EQ(error_of(run("lan_peer_create", fw::Json::object())), "too many peer connections");
  bool closed = false;
  peers[0]->closed = &closed;
  ok("lan_peer_close", {{"peerId", ids[0]}});
  EXPECT_TRUE(closed);
  ok("lan_peer_close", {{"peerId", ids[0]}});  // twice is harmless
  EXPECT_EQ(error_of(send(ids[0], fw::Bytes{1})), "no such peer connection");
  // Takes the place freed by the close, which brings the set back to the cap.
  create();
  factory_error = "GStreamer is missing";
  // Frees a place first. Otherwise the cap's error would come back and hide the one from the
  // factory.
  ok("lan_peer_close", {{"peerId", ids[1]}});
  EXPECT_EQ(error_of(run("lan_peer_create", fw::Json::object())), "GStreamer is missing");
}

}  // namespace
}  // namespace velmio_desktop

namespace velmio_desktop {
namespace {

TEST_F(LanCommandsPreparing, CreationsWaitForThePreparationAndAreAnsweredInOrder) {
  auto first = start("lan_peer_create", fw::Json::object());
  auto second = start("lan_peer_create", fw::Json::object());
  EXPECT_FALSE(first->reply);
  EXPECT_FALSE(second->reply);
  EXPECT_TRUE(peers.empty());
  ASSERT_EQ(preparations, 1) << "prepared once, however many wait";
  // Answers both waiting creations before it returns, which is why their replies can be read on
  // the next line.
  prepared({});
  ASSERT_TRUE(first->reply && second->reply);
  auto a = fw::testing::reply_json(*first->reply), b = fw::testing::reply_json(*second->reply);
  ASSERT_TRUE(a && b);
  // Ids are numbered from 1 in the order the page asked, though both creations had to wait.
  EXPECT_EQ(*a, "peer-1");
  EXPECT_EQ(*b, "peer-2");
  EXPECT_EQ(peers.size(), 2u);
  create();  // no further wait
  EXPECT_EQ(preparations, 1);
}

TEST_F(LanCommandsPreparing, AFailedPreparationFailsEveryCreation) {
  auto waiting = start("lan_peer_create", fw::Json::object());
  prepared(base::err("GStreamer's webrtcbin is missing"));
  ASSERT_TRUE(waiting->reply);
  EXPECT_EQ(error_of(*waiting->reply), "GStreamer's webrtcbin is missing");
  // The failure is remembered: this creation is answered at once with the same text, although the
  // test never answers a second preparation. Were one started, run() would report no reply.
  EXPECT_EQ(error_of(run("lan_peer_create", fw::Json::object())), "GStreamer's webrtcbin is missing");
  EXPECT_TRUE(peers.empty());
}

TEST_F(LanCommands, ANewDocumentInTheMainWindowClosesEveryPeer) {
  auto a = create(), b = create();
  bool a_closed = false, b_closed = false;
  peers[0]->closed = &a_closed;
  peers[1]->closed = &b_closed;
  std::shared_ptr<fw::Window> other = app.get_window("message-notifications");
  std::shared_ptr<fw::Window> main_window = main;
  // Events that must leave the peers alone: the other window's, even when its document is replaced
  // or it is destroyed, and the main window's focus and close request. A close request alone does
  // not end the page's connections.
  struct Case {
    std::shared_ptr<fw::Window> window;
    fw::WindowEventKind kind;
  } untouched[] = {
      {other, fw::WindowEventKind::DocumentReplaced},
      {other, fw::WindowEventKind::Destroyed},
      {main_window, fw::WindowEventKind::Focused},
      {main_window, fw::WindowEventKind::CloseRequested},
  };
  for (const auto& c : untouched) close_lan_peers_of_page(app, c.window, fw::WindowEvent{c.kind, [] {}});
  EXPECT_FALSE(a_closed || b_closed);

  close_lan_peers_of_page(app, main_window, fw::WindowEvent{fw::WindowEventKind::DocumentReplaced, {}});
  EXPECT_TRUE(a_closed && b_closed);
  // Closing also forgets the ids, so a late send from the old page is refused.
  for (const auto& id : {a, b}) EXPECT_EQ(error_of(send(id, fw::Bytes{1})), "no such peer connection");
  create();  // the next page makes its own
}

TEST(LanPeersLifetime, CreationsOfAPageThatWentDuringPreparationMakeNoPeer) {
  lan::StatusDone prepared;
  int made = 0;
  lan::PeerBackend backend;
  backend.create = [&](PeerEvents, lan::PeerDone done) {
    ++made;
    done(std::unique_ptr<lan::PeerConnection>(std::make_unique<FakePeer>()));
  };
  backend.prepare = [&](lan::StatusDone done) { prepared = std::move(done); };
  lan::LanPeers peers(backend, [](const char*, fw::Json) {});
  // Empty until the callback runs, which keeps "not answered yet" apart from "answered with an
  // error".
  std::optional<base::Result<std::string>> answer;
  peers.create([&](base::Result<std::string> id) { answer = std::move(id); });
  // Answers the waiting creation with an error straight away, without waiting for the preparation.
  peers.close_all();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  // The preparation succeeds, but no creation is waiting any more, so the backend is not asked for
  // a peer and `made` stays 0.
  prepared({});
  EXPECT_EQ(made, 0);
  EXPECT_EQ(peers.size(), 0u);
}

TEST(LanPeersLifetime, DestructionClosesEveryPeerThenEndsTheirClose) {
  std::vector<std::string> order;
  lan::PeerBackend backend;
  backend.create = [&](PeerEvents, lan::PeerDone done) {
    // Writes to the test's list instead of setting a flag, so the closes can be ordered against
    // finish_closing.
    struct Recording : FakePeer {
      std::vector<std::string>* order;
      void close() override { order->push_back("close"); }
    };
    auto peer = std::make_unique<Recording>();
    peer->order = &order;
    done(std::unique_ptr<lan::PeerConnection>(std::move(peer)));
  };
  // Expected once, after both closes, so a backend can wait here for the closing work of all its
  // peers together.
  backend.finish_closing = [&] { order.push_back("finish"); };
  {
    lan::LanPeers peers(backend, [](const char*, fw::Json) {});
    for (int i = 0; i < 2; ++i) peers.create([](base::Result<std::string> id) { ASSERT_TRUE(id); });
  }
  EXPECT_EQ(order, (std::vector<std::string>{"close", "close", "finish"}));
}

TEST(LanPeersLifetime, APreparationThatAnswersAfterDestructionIsIgnored) {
  lan::StatusDone prepared;
  lan::PeerBackend backend;
  backend.create = [](PeerEvents, lan::PeerDone done) {
    done(std::unique_ptr<lan::PeerConnection>(std::make_unique<FakePeer>()));
  };
  backend.prepare = [&](lan::StatusDone done) { prepared = std::move(done); };
  std::vector<std::string> answers;
  {
    lan::LanPeers peers(backend, [](const char*, fw::Json) {});
    peers.create([&](base::Result<std::string> id) { answers.push_back(id ? *id : id.error()); });
  }
  // The creation is answered by the destructor, so the caller is not left waiting for a
  // preparation that may never finish.
  EXPECT_EQ(answers, std::vector<std::string>{"the page that asked for the connection has gone"});
  // The set no longer exists when this callback runs, so it must not touch it. The answer count
  // staying at 1 also shows that the caller is not answered twice.
  prepared({});
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(LanCommands, CreationsStillStartingCountTowardsTheCapAndAreAnsweredInOrder) {
  // Peers are made but not handed over, so the set has unfinished creations and no usable
  // connection.
  held_creations = true;
  std::vector<std::shared_ptr<RecordingResponder>> waiting;
  for (std::size_t i = 0; i < lan::kMaxPeers; ++i)
    waiting.push_back(start("lan_peer_create", fw::Json::object()));
  // Unfinished creations take up places too. Counting finished ones alone would let a page start
  // any number before the first was answered.
  EXPECT_EQ(error_of(run("lan_peer_create", fw::Json::object())), "too many peer connections");
  EXPECT_FALSE(waiting[0]->reply);
  // The exchange empties `starting` before the closures run, so one that added to the list could
  // not disturb this loop.
  for (auto& answer : std::exchange(starting, {})) answer();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_TRUE(waiting[i]->reply);
    EXPECT_EQ(fw::testing::reply_json(*waiting[i]->reply), "peer-" + std::to_string(i + 1));
  }
}

TEST_F(LanCommands, ACreationStillStartingWhenThePageGoesMakesNoPeer) {
  held_creations = true;
  auto waiting = start("lan_peer_create", fw::Json::object());
  peers[0]->events.state(lan::PeerState::New);  // events before the answer reach the page harmlessly
  close_lan_peers_of_page(app, main, fw::WindowEvent{fw::WindowEventKind::DocumentReplaced, {}});
  held_creations = false;
  auto next = create();  // the next page's creation does not wait for it
  // The abandoned creation completes only now, after the new page has its connection. It must get
  // the error without affecting that newer peer.
  for (auto& answer : std::exchange(starting, {})) answer();
  ASSERT_TRUE(waiting->reply);
  EXPECT_EQ(error_of(*waiting->reply), "the page that asked for the connection has gone");
  // The abandoned creation does not come to life under its number. `next` must have another id,
  // since this send is refused and the following one succeeds.
  EXPECT_EQ(error_of(send("peer-1", fw::Bytes{1})), "no such peer connection");
  ok_reply(send(next, fw::Bytes{1}));
}

TEST(LanPeersLifetime, ACreationAnsweredAfterDestructionClosesItsPeer) {
  // Holds the backend's answer until after the set is destroyed, which models a peer that takes
  // longer to start than its page lives.
  lan::PeerDone later;
  PeerEvents events;
  lan::PeerBackend backend;
  backend.create = [&](PeerEvents e, lan::PeerDone done) {
    events = std::move(e);
    later = std::move(done);
  };
  std::vector<std::string> answers;
  int emitted = 0;
  {
    lan::LanPeers peers(backend, [&](const char*, fw::Json) { ++emitted; });
    peers.create([&](base::Result<std::string> id) { answers.push_back(id ? *id : id.error()); });
  }
  events.state(lan::PeerState::Connecting);  // the set has gone: nothing is emitted
  bool closed = false;
  auto peer = std::make_unique<FakePeer>();
  peer->closed = &closed;
  // Nobody is left to own the peer, so the callback has to close it itself; dropping it without a
  // close would leave the flag false.
  later(std::unique_ptr<lan::PeerConnection>(std::move(peer)));
  EXPECT_TRUE(closed);
  EXPECT_EQ(emitted, 0);
  // Just one answer, given when the set was destroyed. The late peer does not produce a second.
  EXPECT_EQ(answers, std::vector<std::string>{"the page that asked for the connection has gone"});
}

}  // namespace
}  // namespace velmio_desktop

namespace velmio_desktop {
namespace {

using Sent = FakePort::Sent;

TEST_F(LanCommands, APortTakesWhatWaitedThenEverythingTheChannelReceivesInOrder) {
  auto id = create();
  auto& events = peers[0]->events;
  events.message({true, {1, 2}});
  events.message({false, {'a', 0xff}});
  auto port = std::make_shared<FakePort>();
  // Opening the port hands over the two messages already waiting, before anything that arrives
  // later, so none is lost or reordered by the switch.
  ok_reply(open_port(id, port));
  ASSERT_TRUE(port->message);
  events.message({true, {3}});
  events.channel_close();
  events.message({true, {4}});  // nothing goes after the close
  // Four entries from five messages and events: the two that waited, the 3, then the close with no
  // data. The invalid byte in the text becomes U+FFFD, as it does for receive calls.
  EXPECT_EQ(port->sent, (std::vector<Sent>{{'b', "\x01\x02"}, {'t', "a\uFFFD"}, {'b', "\x03"}, {'c', ""}}));
  // The port is the one way: no receive call, no second port.
  EXPECT_EQ(error_of(run("lan_peer_receive", fw::Json{{"peerId", id}})),
            "the connection's messages go to its port");
  EXPECT_EQ(error_of(open_port(id, std::make_shared<FakePort>())), "the connection has its port already");
  // The port belongs to the connection, so closing the connection closes it as well.
  ok("lan_peer_close", {{"peerId", id}});
  EXPECT_TRUE(port->closed);
}

TEST_F(LanCommands, ThePagesPortMessagesGoOnTheChannelAndARefusedOneEndsThePort) {
  auto id = create();
  auto port = std::make_shared<FakePort>();
  ok_reply(open_port(id, port));
  port->message('b', fw::Bytes(lan::kMaxMessageBytes, 0xab));
  port->message('t', fw::Bytes{'{', '}'});
  ASSERT_EQ(peers[0]->sent.size(), 2u);
  EXPECT_TRUE(peers[0]->sent[0].binary);
  EXPECT_EQ(peers[0]->sent[0].data.size(), lan::kMaxMessageBytes);
  EXPECT_FALSE(peers[0]->sent[1].binary);
  // A message that was sent gets no acknowledgement; the port hears back only about a failure.
  EXPECT_TRUE(port->sent.empty());
  // A message the connection refuses, or one of no kind it sends, ends the port with the reason;
  // nothing comes after it.
  port->message('x', fw::Bytes{1});
  // Too large as well, but the port has already ended with the 'x' message, so no second error is
  // sent and the 9 from the channel is not passed on either.
  port->message('b', fw::Bytes(lan::kMaxMessageBytes + 1, 0));
  peers[0]->events.message({true, {9}});
  EXPECT_EQ(port->sent, (std::vector<Sent>{{'e', "a port message to send is binary or text"}}));

  auto other = create();
  auto second = std::make_shared<FakePort>();
  ok_reply(open_port(other, second));
  // A failure reported later by the connection reaches the port in the same form as a message
  // refused at once.
  peers[1]->events.send_failed("the channel went away");
  EXPECT_EQ(second->sent, (std::vector<Sent>{{'e', "the channel went away"}}));
}

TEST_F(LanCommands, ThePagesEndOfThePortGoingAwayClosesTheConnection) {
  auto id = create();
  bool closed = false;
  peers[0]->closed = &closed;
  auto port = std::make_shared<FakePort>();
  ok_reply(open_port(id, port));
  // A copy, since closing the connection may destroy the stored handler while it is still running.
  auto gone = port->closed_handler;  // the connection lets go of the port inside
  gone();
  EXPECT_TRUE(closed);
  EXPECT_EQ(error_of(run("lan_peer_receive", fw::Json{{"peerId", id}})), "no such peer connection");
}

TEST_F(LanCommands, APortThatRefusesClosesTheConnectionAsAFloodDoes) {
  auto id = create();
  bool closed = false;
  peers[0]->closed = &closed;
  auto port = std::make_shared<FakePort>();
  ok_reply(open_port(id, port));
  // Set after the port has opened, so the refusal meets a message in normal running rather than
  // the opening itself.
  port->refuse = true;
  // A copy, because the refused message destroys the peer and its own `events` while the call is
  // in progress.
  auto events = peers[0]->events;
  events.message({true, {1}});
  EXPECT_TRUE(closed);
  EXPECT_EQ(payloads(lan::kStateEvent), std::vector<fw::Json>({{{"peerId", id}, {"state", "closed"}}}));
}

TEST_F(LanCommands, OnlyThePortCommandTakesAPortAndItTakesNothingElse) {
  auto id = create();
  // run() attaches no port, so this checks the command without one; the request built below checks
  // the reverse.
  EXPECT_EQ(error_of(run("lan_peer_port", fw::Json{{"peerId", id}})),
            "the command lan_peer_port is called through the page's ports");
  auto responder = std::make_shared<RecordingResponder>();
  // Built by hand because run() can't attach a port. The peer id is valid, so the error can come
  // only from the port.
  auto request = fw::testing::window_request(app, "lan_peer_close", fw::Json{{"peerId", id}}, responder);
  auto port = std::make_shared<FakePort>();
  request.port = port;
  ASSERT_TRUE(invoke_dispatch(bodies, std::move(request)));
  EXPECT_EQ(error_of(*responder->reply), "the command lan_peer_close takes no port");
  // The same port object, unused so far, is offered for an unknown peer; the check below shows
  // that the refusal comes before start() is called.
  EXPECT_EQ(error_of(open_port("peer-99", port)), "no such peer connection");
  EXPECT_FALSE(port->message);  // a refused port is never started
}

}  // namespace
}  // namespace velmio_desktop
