// The LAN transfer's protocol with nothing around it: two native peer
// connections in one process over loopback, SIZE_MIB MiB sent in 64 KiB
// binary chunks, each acknowledged with the engine's text
// {"type":"ack","bytes":N} before the next goes. Prints MiB/s and the CPU
// time per MiB of the process (both sides) for each run, then the medians.
#include <glib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../pairs.h"
#include "lan/webrtc_peer.h"

using namespace velmio_desktop::lan;
using namespace std::chrono_literals;

namespace {

// Drives the main loop from the calling thread until done() holds. The condition is tested first,
// so one that is already true returns at once. Handlers queued on the loop, such as on_message,
// run inside this call, which lets done() read what they change without a lock.
template <typename F>
bool run_until(F done, std::chrono::seconds limit = 120s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // TRUE lets the loop sleep until there is something to dispatch. Polling instead would burn
    // CPU that cpu_seconds() counts.
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// User plus system time of the whole process, all threads included, so the connections' own
// threads count too. 1 s and 250,000 µs add up to 1.25.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Being noreturn, it lets callers use a result straight after the failed case has been handled.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "lan_bench: %s\n", what.c_str());
  std::exit(1);
}

// The connection's callbacks hold a plain pointer to this object, so it must not move and must
// outlive peer's activity; make_side() therefore keeps it on the heap.
struct Side {
  std::unique_ptr<PeerConnection> peer;
  std::vector<IceCandidate> candidates;
  bool open = false;
  std::function<void(PeerMessage)> on_message;
};

std::unique_ptr<Side> make_side() {
  auto side = std::make_unique<Side>();
  PeerEvents e;
  Side* s = side.get();
  e.local_candidate = [s](const IceCandidate& c) { s->candidates.push_back(c); };
  e.channel_open = [s] { s->open = true; };
  // Messages come on the connection's own thread; the protocol runs on the
  // main loop, as a page's engine runs on its own thread.
  e.message = [s](PeerMessage m) {
    // Ownership of the task passes to GLib: the source runs it once, and the destroy function
    // given below deletes it when the source is removed.
    auto* task = new std::function<void()>([s, m = std::move(m)]() mutable {
      // on_message is looked up when the task runs, not when it is queued, so a message that
      // arrives after transfer() has cleared the handler is dropped.
      if (s->on_message) s->on_message(std::move(m));
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  };
  auto peer = create_webrtc_peer(PeerOptions{{"127.0.0.1"}}, std::move(e));
  if (!peer) fail(peer.error());
  side->peer = std::move(peer).value();
  return side;
}

// Turns a callback call into a blocking one. The callback writes into this frame, so it must not
// run after the return. The timeout path keeps to that by ending the process in fail().
template <typename T>
T await(const std::function<void(std::function<void(T)>)>& start) {
  std::optional<T> out;
  start([&](T v) { out.emplace(std::move(v)); });
  if (!run_until([&] { return out.has_value(); })) fail("no answer from the peer connection");
  return std::move(*out);
}

// The order matters: each description is applied on the other side before the next step, and
// candidates are passed on only once both sides have their remote description.
void connect(Side& a, Side& b) {
  auto offer = await<base::Result<std::string>>([&](auto done) { a.peer->create_offer(done); });
  if (!offer) fail(offer.error());
  auto set =
      await<base::Status>([&](auto done) { b.peer->set_remote_description(SdpType::Offer, *offer, done); });
  if (!set) fail(set.error());
  auto answer = await<base::Result<std::string>>([&](auto done) { b.peer->create_answer(done); });
  if (!answer) fail(answer.error());
  set =
      await<base::Status>([&](auto done) { a.peer->set_remote_description(SdpType::Answer, *answer, done); });
  if (!set) fail(set.error());
  // Counts of candidates already passed on. New ones may appear while the loop runs: if the list
  // grows from 2 to 3, the next check sends only index 2.
  std::size_t to_b = 0, to_a = 0;
  if (!run_until([&] {
        for (; to_b < a.candidates.size(); ++to_b) (void)b.peer->add_ice_candidate(a.candidates[to_b]);
        for (; to_a < b.candidates.size(); ++to_a) (void)a.peer->add_ice_candidate(b.candidates[to_a]);
        return a.open && b.open;
      }))
    fail("the channels did not open");
}

// Sends `size` bytes stop-and-wait from a to b; answers the seconds taken.
double transfer(Side& a, Side& b, std::size_t size) {
  std::vector<std::uint8_t> chunk(kMaxMessageBytes);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
  std::size_t written = 0, acked = 0, sent = 0;
  // b acknowledges the running total, not the size of the chunk: with 64 KiB chunks the second ack
  // says 131072.
  b.on_message = [&](PeerMessage m) {
    if (!m.binary) return;
    written += m.data.size();
    std::string ack = "{\"type\":\"ack\",\"bytes\":" + std::to_string(written) + "}";
    if (!b.peer->send({false, std::vector<std::uint8_t>(ack.begin(), ack.end())}))
      fail("the ack was refused");
  };
  auto send_next = [&] {
    // The last chunk carries what is left, so chunk only shrinks at the end. 50 MiB goes out as
    // 800 full chunks.
    std::size_t n = std::min(kMaxMessageBytes, size - sent);
    chunk.resize(n);
    if (!a.peer->send({true, chunk})) fail("the chunk was refused");
    // Raising sent after the send is fine, because the ack is handled from the main loop and can't
    // be seen before this function returns.
    sent += n;
  };
  a.on_message = [&](PeerMessage m) {
    if (m.binary) return;
    std::string text(m.data.begin(), m.data.end());
    // 8 is the length of "bytes": with its quotes and colon, so the number starts right there, and
    // stoull stops at the closing brace.
    acked = std::stoull(text.substr(text.find("\"bytes\":") + 8));
    if (acked == sent && sent < size) send_next();
  };
  auto start = std::chrono::steady_clock::now();
  send_next();
  if (!run_until([&] { return acked == size; })) fail("the transfer stalled");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Both handlers refer to locals of this function and must be gone before it returns.
  a.on_message = nullptr;
  b.on_message = nullptr;
  return seconds;
}

}  // namespace

int main() {
  int mib = bench::env_int("SIZE_MIB", 50);
  int runs = bench::env_int("RUNS", 5);
  std::size_t size = static_cast<std::size_t>(mib) << 20;
  // Three states: no value until the callback has answered, an empty string for success, otherwise
  // the error text.
  std::optional<std::string> prepared;
  prepare_webrtc([&](const base::Status& s) { prepared = s ? "" : s.error(); });
  run_until([&] { return prepared.has_value(); });
  if (!prepared->empty()) fail(*prepared);
  std::vector<double> rates, cpu;
  for (int run = 0; run < runs; ++run) {
    // New connections for each run. Connecting happens before both the clock and the CPU reading
    // start, so the handshake isn't counted.
    auto a = make_side(), b = make_side();
    connect(*a, *b);
    double cpu_before = cpu_seconds();
    double seconds = transfer(*a, *b, size);
    // Seconds to milliseconds, per MiB: 2 s of CPU for 50 MiB gives 40.
    double cpu_ms_per_mib = (cpu_seconds() - cpu_before) * 1000 / mib;
    rates.push_back(mib / seconds);
    cpu.push_back(cpu_ms_per_mib);
    std::printf("run %d: %d MiB in %.2f s, %.1f MiB/s, %.1f ms CPU per MiB (both sides)\n", run + 1, mib,
                seconds, mib / seconds, cpu_ms_per_mib);
    std::fflush(stdout);
    // Both peers are closed while their Side objects still exist, since the callbacks point into
    // them.
    a->peer->close();
    b->peer->close();
    finish_closing_webrtc_peers();
  }
  std::printf("native-to-native stop-and-wait 64 KiB: median %.1f MiB/s, %.1f ms CPU per MiB (%d runs)\n",
              bench::median(rates), bench::median(cpu), runs);
}
