// The native peer connection on GStreamer's webrtcbin and libnice.
#include "lan/webrtc_peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/utf8.h"

namespace velmio_desktop::lan {

namespace {

constexpr const char* kClosedText = "the peer connection is closed";

// Everything webrtcbin reports arrives on its own threads. Handlers only
// copy what they were given and post it to the default main context, where
// the peer is looked up again; nothing touches the peer off that thread.
// Received messages are the exception: they go to their event at once, on
// the element's thread, with no main-loop turn between channel and page.
struct Core;
using WeakCore = std::weak_ptr<Core>;

void post_to_main(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// Starting and stopping a pipeline costs milliseconds (tens under load), so
// both happen on one worker thread, in the order asked: a connection made
// after another is answered after it, and nothing waits on the UI thread.
class Worker {
 public:
  void run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();  // lives as long as the process
    }
    tasks_.push_back(std::move(task));
    wake_.notify_all();
  }
  // Returns once every task asked for so far has run.
  void drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return tasks_.empty() && !busy_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      busy_ = true;
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      busy_ = false;
      if (tasks_.empty()) idle_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::function<void()>> tasks_;
  bool started_ = false;
  bool busy_ = false;
};

Worker& worker() {
  static auto* w = new Worker;  // never destroyed: its thread may outlive static destruction
  return *w;
}

gpointer new_weak(const WeakCore& weak) { return new WeakCore(weak); }
void free_weak(gpointer data, GClosure*) { delete static_cast<WeakCore*>(data); }
const WeakCore& weak_of(gpointer data) { return *static_cast<const WeakCore*>(data); }

PeerState from_gst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::Closed;
  }
  return PeerState::Closed;
}

std::string error_text(const GstStructure* reply, const char* fallback) {
  GError* error = nullptr;
  if (reply && gst_structure_has_field(reply, "error"))
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// What send() has taken and not yet handed to the channel: at most this
// many bytes, together with what the channel itself still buffers.
constexpr std::size_t kMaxQueuedBytes = 16 * kMaxMessageBytes;

struct Core : std::enable_shared_from_this<Core> {
  PeerEvents events;  // set before the core is shared, then only read
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;  // owned reference, UI thread only
  std::atomic<bool> closed = false;         // written on the UI thread only
  bool open_reported = false;
  bool close_reported = false;
  std::vector<std::string> mids;             // of the local description, by m-line
  std::vector<std::string> local_addresses;  // ICE narrowed to these, or empty
  std::vector<gulong> webrtc_handlers;
  GObject* dtls = nullptr;  // the channel's DTLS transport, watched while open
  gulong dtls_handler = 0;
  // Taken by send(), in order, handed to the channel by flush() on the UI
  // thread's next turn: the page's send call is answered first.
  std::deque<PeerMessage> outbox;
  std::size_t outbox_bytes = 0;
  bool flush_posted = false;
  std::string send_error;  // why a taken message could not be handed over

  ~Core() { teardown(); }

  base::Status take(const PeerMessage& message);
  // Hands over what waits; a failure is reported when `report`.
  void flush(bool report = true);
  void adopt_channel(GstWebRTCDataChannel* c);
  void report_open();
  void report_close() {
    if (closed || !open_reported || close_reported) return;
    close_reported = true;
    if (events.channel_close) events.channel_close();
  }
  void teardown();
};

// Runs `fn` on the UI thread with the peer, if it is still open.
template <typename F>
void with_core(const WeakCore& weak, F fn) {
  post_to_main([weak, fn = std::move(fn)]() mutable {
    auto core = weak.lock();
    if (core && !core->closed) fn(*core);
  });
}

// --- data channel handlers (any thread) ---

void on_channel_open(GstWebRTCDataChannel*, gpointer data) {
  with_core(weak_of(data), [](Core& c) { c.report_open(); });
}

void on_channel_close(GstWebRTCDataChannel*, gpointer data) {
  with_core(weak_of(data), [](Core& c) { c.report_close(); });
}

// A browser that closes its whole connection ends the association without
// closing the channel first, and the channel never hears of it; its DTLS
// transport does (the close alert), so that closes the channel here.
void on_dtls_state(GObject* dtls, GParamSpec*, gpointer data) {
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(dtls, "state", &state, nullptr);
  if (state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || state == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED)
    with_core(weak_of(data), [](Core& c) { c.report_close(); });
}

void Core::report_open() {
  if (closed || open_reported) return;
  open_reported = true;
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp) {
    g_object_get(sctp, "transport", &dtls, nullptr);
    g_object_unref(sctp);
  }
  if (dtls)
    dtls_handler = g_signal_connect_data(dtls, "notify::state", G_CALLBACK(on_dtls_state),
                                         new_weak(weak_from_this()), free_weak, GConnectFlags(0));
  if (events.channel_open) events.channel_open();
}

// On the element's thread; a message racing close() is the event's to drop.
void deliver_message(gpointer data, PeerMessage message) {
  auto core = weak_of(data).lock();
  if (core && !core->closed && core->events.message) core->events.message(std::move(message));
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  PeerMessage message;
  if (bytes) {
    gsize size = 0;
    auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    message.data.assign(p, p + size);
  }
  deliver_message(data, std::move(message));
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  PeerMessage message;
  message.binary = false;
  if (text) message.data.assign(text, text + std::char_traits<char>::length(text));
  deliver_message(data, std::move(message));
}

// Hands one message to the channel; the error text when it refuses.
std::string hand_over(GstWebRTCDataChannel* channel, const PeerMessage& message) {
  GError* error = nullptr;
  gboolean sent = FALSE;
  if (message.binary) {
    GBytes* bytes = g_bytes_new(message.data.data(), message.data.size());
    sent = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
    g_bytes_unref(bytes);
  } else {
    std::string text(message.data.begin(), message.data.end());
    sent = gst_webrtc_data_channel_send_string_full(channel, text.c_str(), &error);
  }
  if (sent) return {};
  std::string text = error && error->message[0] ? error->message : "the message could not be sent";
  if (error) g_error_free(error);
  return text;
}

GstWebRTCDataChannelState ready_state(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  if (channel) g_object_get(channel, "ready-state", &state, nullptr);
  return state;
}

base::Status Core::take(const PeerMessage& message) {
  if (closed) return base::err(kClosedText);
  if (!send_error.empty()) return base::err(send_error);
  if (message.data.size() > kMaxMessageBytes) return base::err("a message holds at most 65536 bytes");
  if (!message.binary) {
    std::string_view text(reinterpret_cast<const char*>(message.data.data()), message.data.size());
    if (!base::utf8::is_valid(text) || text.find('\0') != std::string_view::npos)
      return base::err("a text message must be UTF-8 without NUL characters");
  }
  if (ready_state(channel) != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
    return base::err("the data channel is not open");
  guint64 buffered = 0;
  g_object_get(channel, "buffered-amount", &buffered, nullptr);
  if (buffered + outbox_bytes + message.data.size() > kMaxQueuedBytes)
    return base::err("too much is waiting to be sent on the data channel");
  outbox.push_back(message);
  outbox_bytes += message.data.size();
  if (flush_posted) return {};
  flush_posted = true;
  // Ahead of everything else that waits for the main loop.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (auto core = weak_of(data).lock()) core->flush();
        return G_SOURCE_REMOVE;
      },
      new_weak(weak_from_this()), [](gpointer data) { delete static_cast<WeakCore*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return {};
}

void Core::flush(bool report) {
  flush_posted = false;
  while (!outbox.empty() && send_error.empty() && channel) {
    PeerMessage message = std::move(outbox.front());
    outbox.pop_front();
    outbox_bytes -= message.data.size();
    send_error = hand_over(channel, message);
  }
  outbox.clear();
  outbox_bytes = 0;
  // Reported once; every later send answers with the same error.
  if (report && !send_error.empty() && !closed && events.send_failed) events.send_failed(send_error);
}

void connect_channel(GstWebRTCDataChannel* channel, const WeakCore& weak) {
  g_signal_connect_data(channel, "on-open", G_CALLBACK(on_channel_open), new_weak(weak), free_weak,
                        GConnectFlags(0));
  g_signal_connect_data(channel, "on-close", G_CALLBACK(on_channel_close), new_weak(weak), free_weak,
                        GConnectFlags(0));
  g_signal_connect_data(channel, "on-message-data", G_CALLBACK(on_message_data), new_weak(weak), free_weak,
                        GConnectFlags(0));
  g_signal_connect_data(channel, "on-message-string", G_CALLBACK(on_message_string), new_weak(weak),
                        free_weak, GConnectFlags(0));
  // A channel opened before the handlers were connected reports no on-open.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) with_core(weak, [](Core& c) { c.report_open(); });
}

void disconnect_channel(GstWebRTCDataChannel* channel) {
  for (auto fn : {G_CALLBACK(on_channel_open), G_CALLBACK(on_channel_close), G_CALLBACK(on_message_data),
                  G_CALLBACK(on_message_string)})
    g_signal_handlers_disconnect_matched(channel, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(fn), nullptr);
}

void Core::adopt_channel(GstWebRTCDataChannel* c) {
  if (channel) {
    // Only one channel per connection; a second one is not ours.
    disconnect_channel(c);
    gst_webrtc_data_channel_close(c);
    g_object_unref(c);
    return;
  }
  channel = c;
}

// What is left of a closed connection until its channel has told the
// other side: the pipeline stops kAfterCloseMs after the channel reports
// closed (its last packets, the answer to the other side's reset among them,
// are still on their way then: a browser whose reset goes unanswered keeps
// its channel open), or after kCloseGraceMs at the latest. Lives on the UI
// thread.
constexpr guint kCloseGraceMs = 1000;
constexpr guint kAfterCloseMs = 250;

// The channel's close is asked for only once what it was given has reached
// the SCTP encoder: this GStreamer's channel counts a message out of its
// buffered amount just before it hands it to the encoder, and a close asked
// for meanwhile resets the stream under it, which drops that message. So the
// close waits until the amount has read zero on kDrainedTicks checks
// kDrainTickMs apart (the hand-over follows the count within microseconds),
// and is asked for after kDrainMs at the latest.
constexpr guint kDrainTickMs = 10;
constexpr int kDrainedTicks = 2;
constexpr guint kDrainMs = 500;

struct Remains {
  GstElement* pipeline = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  guint timer = 0;
  guint drain_timer = 0;
  int drained_ticks = 0;
  guint drain_waited_ms = 0;
  gulong close_handler = 0;
  bool close_asked = false;
  bool released = false;

  // Every caller holds its own reference: the handler and the timer let go
  // of theirs in here.
  ~Remains() { release(); }
  void release();
  // Replaces the timer: the pipeline stops `ms` from now.
  void stop_in(const std::shared_ptr<Remains>& self, guint ms);
  // Asks for the channel's close once what it holds has left it.
  void close_when_drained(const std::shared_ptr<Remains>& self);
  void ask_close();
};
using SharedRemains = std::shared_ptr<Remains>;

void Remains::ask_close() {
  if (close_asked || !channel) return;
  close_asked = true;
  if (drain_timer) g_source_remove(std::exchange(drain_timer, 0));
  gst_webrtc_data_channel_close(channel);
}

void Remains::close_when_drained(const SharedRemains& self) {
  drain_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kDrainTickMs,
      [](gpointer data) -> gboolean {
        auto& r = *static_cast<SharedRemains*>(data);
        guint64 buffered = 0;
        g_object_get(r->channel, "buffered-amount", &buffered, nullptr);
        r->drained_ticks = buffered == 0 ? r->drained_ticks + 1 : 0;
        r->drain_waited_ms += kDrainTickMs;
        if (r->drained_ticks < kDrainedTicks && r->drain_waited_ms < kDrainMs) return G_SOURCE_CONTINUE;
        r->drain_timer = 0;  // this source ends with the return
        r->ask_close();
        return G_SOURCE_REMOVE;
      },
      new SharedRemains(self), [](gpointer data) { delete static_cast<SharedRemains*>(data); });
}

void Remains::stop_in(const SharedRemains& self, guint ms) {
  if (released) return;
  if (timer) g_source_remove(timer);
  timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto& r = *static_cast<SharedRemains*>(data);
        r->timer = 0;
        r->release();
        return G_SOURCE_REMOVE;
      },
      new SharedRemains(self), [](gpointer data) { delete static_cast<SharedRemains*>(data); });
}

// The connections still closing, for finish_closing_webrtc_peers (UI thread).
std::vector<std::weak_ptr<Remains>>& closing_peers() {
  static std::vector<std::weak_ptr<Remains>> list;
  return list;
}

void Remains::release() {
  if (released) return;
  released = true;
  std::erase_if(closing_peers(), [this](const std::weak_ptr<Remains>& w) {
    auto r = w.lock();
    return !r || r.get() == this;
  });
  if (timer) g_source_remove(timer);
  timer = 0;
  if (channel && close_handler) g_signal_handler_disconnect(channel, close_handler);
  close_handler = 0;
  // Stopped before its close was asked for (the end of the process): the
  // close goes out as the pipeline stops.
  ask_close();
  if (channel) g_object_unref(channel);
  worker().run([pipeline = pipeline] {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  });
}

void Core::teardown() {
  if (closed) return;
  // What send() took leaves before the channel's close.
  if (ready_state(channel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) flush(false);
  closed = true;
  if (webrtc)
    for (gulong id : webrtc_handlers) g_signal_handler_disconnect(webrtc, id);
  webrtc_handlers.clear();
  if (dtls) {
    g_signal_handler_disconnect(dtls, dtls_handler);
    g_object_unref(std::exchange(dtls, nullptr));
  }
  if (!pipeline) return;
  auto remains = std::make_shared<Remains>();
  remains->pipeline = std::exchange(pipeline, nullptr);
  remains->channel = std::exchange(channel, nullptr);
  webrtc = nullptr;
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  if (remains->channel) {
    disconnect_channel(remains->channel);
    g_object_get(remains->channel, "ready-state", &state, nullptr);
  }
  if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;  // released here
  // The channel's close reaches the other side only while the pipeline runs.
  remains->close_handler = g_signal_connect_data(
      remains->channel, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer data) {
        post_to_main([r = *static_cast<SharedRemains*>(data)] { r->stop_in(r, kAfterCloseMs); });
      }),
      new SharedRemains(remains), [](gpointer data, GClosure*) { delete static_cast<SharedRemains*>(data); },
      GConnectFlags(0));
  remains->stop_in(remains, kCloseGraceMs + kDrainMs);
  closing_peers().push_back(remains);
  remains->close_when_drained(remains);
}

// --- webrtcbin handlers (any thread) ---

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  IceCandidate c;
  c.candidate = candidate ? candidate : "";
  c.sdp_mline_index = mline;
  if (c.candidate.empty()) return;  // end of candidates
  with_core(weak_of(data), [c = std::move(c)](Core& core) mutable {
    if (c.sdp_mline_index < core.mids.size()) c.sdp_mid = core.mids[c.sdp_mline_index];
    if (core.events.local_candidate) core.events.local_candidate(c);
  });
}

void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &s, nullptr);
  with_core(weak_of(data), [state = from_gst(s)](Core& core) {
    if (core.events.state) core.events.state(state);
  });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  const WeakCore& weak = weak_of(data);
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  bool ours = label && std::string_view(label) == kChannelLabel;
  g_free(label);
  if (!ours) {
    gst_webrtc_data_channel_close(channel);
    return;
  }
  // Connected here, on the element's thread, so that no early message is lost.
  g_object_ref(channel);
  connect_channel(channel, weak);
  post_to_main([weak, channel] {
    auto core = weak.lock();
    if (core && !core->closed) {
      core->adopt_channel(channel);
      return;
    }
    disconnect_channel(channel);
    g_object_unref(channel);
  });
}

// Webrtcbin's own elements: keep the ICE agent from asking the router for
// port mappings (it would multicast SSDP on every interface).
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  std::string_view name = GST_OBJECT_NAME(factory);
  if (name != "nicesrc" && name != "nicesink") return;
  GObject* agent = nullptr;
  g_object_get(element, "agent", &agent, nullptr);
  if (!agent) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
    g_object_set(agent, "upnp", FALSE, nullptr);
  g_object_unref(agent);
}

// Nothing watches the bus (a watch is one more descriptor per peer); its
// messages are dropped as they come, and a dropped one is ours to unref.
GstBusSyncReply drop_bus_message(GstBus*, GstMessage* message, gpointer) {
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// --- description steps ---

// What a promise's change function needs: the peer and the answer to give.
struct Pending {
  WeakCore weak;
  std::function<void(Core*, base::Result<GstWebRTCSessionDescription*>)> step;
  const char* field = nullptr;  // the reply's description field, or none
};

void on_promise(GstPromise* promise, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  base::Result<GstWebRTCSessionDescription*> result = base::err("");
  // Setting a description replies with no structure when it succeeds.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    result = base::err("the peer connection gave no answer");
  } else if (reply && gst_structure_has_field(reply, "error")) {
    result = base::err(error_text(reply, "the peer connection refused the description"));
  } else if (pending->field) {
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply) gst_structure_get(reply, pending->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (desc)
      result = desc;
    else
      result = base::err("the peer connection made no description");
  } else {
    result = static_cast<GstWebRTCSessionDescription*>(nullptr);
  }
  gst_promise_unref(promise);
  post_to_main([weak = pending->weak, step = std::move(pending->step), result = std::move(result)]() mutable {
    auto core = weak.lock();
    if (core && !core->closed) {
      step(core.get(), std::move(result));
    } else {
      if (result && result.value()) gst_webrtc_session_description_free(result.value());
      step(nullptr, base::err(kClosedText));
    }
  });
  delete pending;
}

GstPromise* make_promise(const std::shared_ptr<Core>& core, const char* field,
                         std::function<void(Core*, base::Result<GstWebRTCSessionDescription*>)> step) {
  auto* pending = new Pending{core, std::move(step), field};
  return gst_promise_new_with_change_func(on_promise, pending, nullptr);
}

std::vector<std::string> media_ids(const GstSDPMessage* sdp) {
  std::vector<std::string> mids;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
    mids.emplace_back(mid ? mid : "");
  }
  return mids;
}

// Sets `desc` (taken) as the local description and answers with its text.
void set_local(Core& core, GstWebRTCSessionDescription* desc, const DescriptionDone& done) {
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string sdp = text ? text : "";
  g_free(text);
  core.mids = media_ids(desc->sdp);
  g_signal_emit_by_name(core.webrtc, "set-local-description", desc, nullptr);
  gst_webrtc_session_description_free(desc);
  done(std::move(sdp));
}

// GStreamer starts once per process, on whichever thread gets here first;
// answers its error text, empty when it runs.
const std::string& start_gstreamer() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    GError* e = nullptr;
    if (!gst_init_check(nullptr, nullptr, &e)) error = e ? e->message : "GStreamer could not start";
    if (e) g_error_free(e);
    GstElementFactory* factory = error.empty() ? gst_element_factory_find("webrtcbin") : nullptr;
    if (error.empty() && !factory)
      error = "GStreamer's webrtcbin is missing (packages gstreamer1.0-plugins-bad and gstreamer1.0-nice)";
    if (factory) gst_object_unref(factory);
  });
  return error;
}

// The process's preparation, read and written on the UI thread only.
struct Preparation {
  enum class Stage { NotStarted, Running, Done } stage = Stage::NotStarted;
  std::string error;
  std::vector<StatusDone> waiting;
};
Preparation& preparation() {
  static Preparation p;
  return p;
}

void prepare_in_background() {
  std::string error = start_gstreamer();
  if (error.empty()) {
    // Loads the plugins a connection needs; the first DTLS element made in
    // the process makes its certificate, which every later one shares.
    for (const char* name : {"webrtcbin", "dtlsdec"}) {
      GstElement* element = gst_element_factory_make(name, nullptr);
      if (!element) {
        error = std::string("GStreamer's ") + name + " element could not be made";
        break;
      }
      gst_object_unref(gst_object_ref_sink(element));
    }
  }
  post_to_main([error = std::move(error)] {
    auto& p = preparation();
    p.stage = Preparation::Stage::Done;
    p.error = error;
    for (auto& done : std::exchange(p.waiting, {})) done(error.empty() ? base::Status{} : base::err(error));
  });
}

class WebRtcPeer final : public PeerConnection {
 public:
  explicit WebRtcPeer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~WebRtcPeer() override { close(); }

  void create_offer(DescriptionDone done) override {
    if (core_->closed) return done(base::err(kClosedText));
    if (!core_->channel) {
      GstStructure* opts = gst_structure_new("data-channel-opts", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
      GstWebRTCDataChannel* channel = nullptr;
      g_signal_emit_by_name(core_->webrtc, "create-data-channel", kChannelLabel.data(), opts, &channel);
      gst_structure_free(opts);
      if (!channel) return done(base::err("could not create the data channel"));
      connect_channel(channel, core_);
      core_->channel = channel;
    }
    describe("create-offer", "offer", std::move(done));
  }

  void create_answer(DescriptionDone done) override {
    if (core_->closed) return done(base::err(kClosedText));
    describe("create-answer", "answer", std::move(done));
  }

  void set_remote_description(SdpType type, const std::string& sdp, StatusDone done) override {
    if (core_->closed) return done(base::err(kClosedText));
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message ||
        gst_sdp_message_medias_len(message) == 0) {
      if (message) gst_sdp_message_free(message);
      return done(base::err("the session description is not valid"));
    }
    auto* desc = gst_webrtc_session_description_new(
        type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise* promise = make_promise(core_, nullptr, [done = std::move(done)](Core*, auto result) {
      if (!result) return done(base::err(result.error()));
      done({});
    });
    g_signal_emit_by_name(core_->webrtc, "set-remote-description", desc, promise);
    gst_webrtc_session_description_free(desc);
  }

  base::Status add_ice_candidate(const IceCandidate& candidate) override {
    if (core_->closed) return base::err(kClosedText);
    if (candidate.candidate.empty()) return {};  // end of the remote candidates
    if (candidate.candidate.find('\n') != std::string::npos ||
        candidate.candidate.find('\r') != std::string::npos)
      return base::err("the ICE candidate is not valid");
    // Like a candidate of a kind it cannot use: left out, and no error.
    if (!remote_candidate_allowed(candidate.candidate, core_->local_addresses)) return {};
    unsigned index = candidate.sdp_mline_index;
    if (!candidate.sdp_mid.empty())
      for (unsigned i = 0; i < core_->mids.size(); ++i)
        if (core_->mids[i] == candidate.sdp_mid) index = i;
    g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", index, candidate.candidate.c_str());
    return {};
  }

  base::Status send(const PeerMessage& message) override { return core_->take(message); }

  void close() override { core_->teardown(); }

 private:
  void describe(const char* action, const char* field, DescriptionDone done) {
    GstPromise* promise =
        make_promise(core_, field, [done = std::move(done)](Core* core, auto result) mutable {
          if (!result) return done(base::err(result.error()));
          set_local(*core, result.value(), done);
        });
    g_signal_emit_by_name(core_->webrtc, action, nullptr, promise);
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

void prepare_webrtc(StatusDone done) {
  auto& p = preparation();
  if (p.stage == Preparation::Stage::Done) {
    post_to_main([done = std::move(done), error = p.error] {
      done(error.empty() ? base::Status{} : base::err(error));
    });
    return;
  }
  p.waiting.push_back(std::move(done));
  if (p.stage == Preparation::Stage::Running) return;
  p.stage = Preparation::Stage::Running;
  std::thread(prepare_in_background).detach();
}

void finish_closing_webrtc_peers() {
  for (const auto& weak : std::vector(closing_peers()))
    if (auto remains = weak.lock()) remains->release();
  worker().drain();
}

namespace {

// Builds the connection's pipeline and starts it; on any thread, before the
// core is shared.
base::Status start_core(Core& core, const PeerOptions& options) {
  if (const auto& error = start_gstreamer(); !error.empty()) return base::err(error);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc)
    return base::err(
        "GStreamer's webrtcbin is missing (packages gstreamer1.0-plugins-bad and gstreamer1.0-nice)");
  core.pipeline = gst_pipeline_new(nullptr);
  core.webrtc = webrtc;
  gst_bin_add(GST_BIN(core.pipeline), webrtc);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(core.pipeline));
  gst_bus_set_sync_handler(bus, drop_bus_message, nullptr, nullptr);
  gst_object_unref(bus);
  g_signal_connect(core.pipeline, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
  // Direct paths only: no STUN or TURN server, whatever the defaults become.
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "stun-server", nullptr,
               "turn-server", nullptr, nullptr);

  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    for (const auto& address : options.local_addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
      if (!added) {
        g_object_unref(ice);
        return base::err("the address " + address + " cannot be used for ICE");
      }
    }
    g_object_unref(ice);
  }

  WeakCore weak = core.weak_from_this();
  core.webrtc_handlers.push_back(g_signal_connect_data(
      webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), new_weak(weak), free_weak, GConnectFlags(0)));
  core.webrtc_handlers.push_back(g_signal_connect_data(webrtc, "notify::connection-state",
                                                       G_CALLBACK(on_connection_state), new_weak(weak),
                                                       free_weak, GConnectFlags(0)));
  core.webrtc_handlers.push_back(g_signal_connect_data(webrtc, "on-data-channel", G_CALLBACK(on_data_channel),
                                                       new_weak(weak), free_weak, GConnectFlags(0)));
  // Channels may only be created once the element is running.
  if (gst_element_set_state(core.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return base::err("the peer connection could not start");
  return {};
}

std::shared_ptr<Core> new_core(const PeerOptions& options, PeerEvents events) {
  auto core = std::make_shared<Core>();
  core->events = std::move(events);
  core->local_addresses = options.local_addresses;
  return core;
}

}  // namespace

base::Result<std::unique_ptr<PeerConnection>> create_webrtc_peer(const PeerOptions& options,
                                                                 PeerEvents events) {
  auto core = new_core(options, std::move(events));
  if (auto started = start_core(*core, options); !started) return base::err(started.error());
  return std::unique_ptr<PeerConnection>(new WebRtcPeer(std::move(core)));
}

void create_webrtc_peer_in_background(const PeerOptions& options, PeerEvents events, PeerDone done) {
  auto core = new_core(options, std::move(events));
  worker().run([core, options, done = std::move(done)]() mutable {
    auto started = start_core(*core, options);
    // The core is torn down (when it failed) and handed over on the UI thread only.
    post_to_main([core = std::move(core), started = std::move(started), done = std::move(done)]() mutable {
      if (!started) return done(base::err(started.error()));
      done(std::unique_ptr<PeerConnection>(new WebRtcPeer(std::move(core))));
    });
  });
}

}  // namespace velmio_desktop::lan
