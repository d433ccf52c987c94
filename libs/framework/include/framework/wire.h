#pragma once
// The platform-neutral pieces of the IPC transport and of the second-launch
// hand-over: invoke keys, reply encoding, per-view event listeners, the page
// bridge script and the hand-over message format.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.h"

namespace fw::wire {

// The page origin every window loads from, and the IPC endpoint.
inline constexpr std::string_view kAppScheme = "velmio";
inline constexpr std::string_view kAppOrigin = "velmio://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kInvokeKeyHeader = "x-velmio-invoke-key";

// 32 bytes from the kernel's CSPRNG as 64 lower-case hex characters.
std::string generate_invoke_key();

// Compares two keys in time that depends only on their lengths.
bool keys_equal(std::string_view expected, std::string_view given);

// Whether `uri` is a document of the application's own origin.
bool is_app_origin(std::string_view uri);

// The application URL of a configured window path ("index.html?x=1").
std::string app_url(std::string_view path);

struct EncodedReply {
  int status = 200;
  std::string content_type;
  Bytes body;
};
// JSON and JSON text → 200 application/json; bytes and buffers → 200
// application/octet-stream; error → 400 application/json holding the text as
// a JSON string.
EncodedReply encode_reply(const Reply& reply);

// Bounds on what a page may send. A JSON body may nest at most
// kMaxJsonDepth arrays and objects (the body itself is the first level); a
// body is at most kMaxBodyBytes long, except the raw body of a command whose
// job is bytes; command and event names are at most kMaxNameBytes long.
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxNameBytes = 256;

std::string body_too_large_text();
std::string name_too_long_text(std::string_view what);

// Whether the JSON text nests arrays and objects deeper than `limit`
// (brackets inside strings do not count). Does not check the syntax.
bool json_nesting_exceeds(std::span<const std::uint8_t> text, std::size_t limit);

// Whether a content type names JSON (parameters and case aside).
bool is_json_content_type(std::optional<std::string_view> content_type);

// The request body as the handler sees it: JSON when the content type says
// so (an unparsable, too deeply nested or too large body is an error), else
// the raw bytes.
base::Result<Body> decode_body(std::optional<std::string_view> content_type, Bytes raw);

// The one text of an argument a command cannot take, the framework's
// commands' and the shell's: "invalid args `{key}` for command `{command}`:
// {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// The value under `key` of a JSON object body, or the invalid-args text of a
// bytes payload or of a missing key.
base::Result<const Json*> arg_value(const Body& body, std::string_view command, std::string_view key);

// Arguments of the framework's own commands, read by key, with the same
// invalid-args texts as the shell's commands. A mismatch text names the
// value's kind, never its content.
base::Result<std::string> arg_text(const Body& body, std::string_view command, std::string_view key);
base::Result<std::uint64_t> arg_id(const Body& body, std::string_view command, std::string_view key);

// `event` (a name of at most kMaxNameBytes) and the listener id under
// `id_key`, for listen ("handler") and unlisten ("eventId").
struct EventArgs {
  std::string event;
  std::uint64_t id = 0;
};
base::Result<EventArgs> event_args(const Body& body, std::string_view command, std::string_view id_key);

// JSON text safe to embed in a script (invalid UTF-8 replaced).
std::string to_json_text(const Json& value);

// Event listeners of one web view: event name -> listener ids.
class ListenerRegistry {
 public:
  void listen(const std::string& event, std::uint64_t id) { map_[event].insert(id); }
  void unlisten(const std::string& event, std::uint64_t id);
  std::vector<std::uint64_t> ids(const std::string& event) const;
  void clear() { map_.clear(); }
  bool empty() const { return map_.empty(); }

 private:
  std::map<std::string, std::set<std::uint64_t>, std::less<>> map_;
};

// The script that delivers `payload` of `event` to the listeners `ids`, or
// "" when there is none.
std::string deliver_script(const std::string& event, const std::vector<std::uint64_t>& ids,
                           const Json& payload);
std::string deliver_script(const std::string& event, const std::vector<std::uint64_t>& ids,
                           const JsonText& payload);

// Document-start scripts: the bridge object (key and window label), then the
// native-dialog and the link-opener page scripts.
std::string bridge_script(std::string_view key, std::string_view label);
std::string dialog_script();
std::string opener_script();

// A document of the application's own origin or a blob: URL one of its pages
// made. Only such downloads are saved (an <a download> of a blob).
bool is_own_url(std::string_view uri);

// How a page asks to show another document: in its own frame (a link, a
// form, `location = …`, a reload, a load by the program) or in a new window.
enum class NavigationKind { same_frame, new_window };

// Whether a window lets the navigation go on. A frame shows only the
// application's own documents (and its blob: URLs, as a download starts as a
// navigation to one, and the empty and srcdoc documents, which take the origin
// of the page that made them); anything else is dropped and opened nowhere, so a page
// of another origin never draws inside the application's window. New windows
// never open: links meant for outside go to the opener's script.
bool navigation_allowed(NavigationKind kind, std::string_view uri);
// A file name made from the page's suggested name: the last path segment,
// without control characters, leading dots or surrounding blanks, valid
// UTF-8, at most 200 bytes; "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// Second-launch hand-over: tag, little-endian length, payload
// "cwd|arg0|arg1..." with a final NUL. When the launch was given an
// activation token (the window manager's leave to raise a window), the
// token and a second NUL follow; a reader that stops at the first NUL
// sees the same directory and arguments.
inline constexpr std::uint32_t kHandoverTag = 1542;
inline constexpr std::size_t kHandoverMaxBytes = 1024 * 1024;
inline constexpr std::size_t kActivationTokenMaxBytes = 256;

struct Handover {
  std::string cwd;
  std::vector<std::string> args;
  std::string activation_token;  // empty when the launch had none
};

// Whether `token` may be passed on as an activation token: 1 to
// kActivationTokenMaxBytes printable ASCII characters without spaces.
bool is_activation_token(std::string_view token);

// An activation token that is not one (is_activation_token) is left out.
std::vector<std::uint8_t> encode_handover(std::string_view cwd, const std::vector<std::string>& args,
                                          std::string_view activation_token = {});
// The hand-over in a complete message, or nothing when it is malformed
// (wrong tag, a length that does not match, too large). Invalid UTF-8
// becomes U+FFFD; a token that is not one is dropped.
std::optional<Handover> decode_handover(std::span<const std::uint8_t> message);

}  // namespace fw::wire
