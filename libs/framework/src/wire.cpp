/*
 * Converts between the application's values and the text and bytes that cross its boundaries. For
 * a request, decode_body yields JSON or raw bytes, the arg_ functions pick values out by key with
 * errors worded by invalid_args, and encode_reply turns the outcome into a status, content type
 * and body. Events go to the page as scripts that call the bridge installed by bridge_script. The
 * remaining functions decide which URLs are the application's own, tidy download names, and pack
 * and unpack the handover message. Apart from ListenerRegistry, nothing here keeps state between
 * calls.
 */
#include "framework/wire.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "base/file_name.h"
#include "base/utf8.h"
#include "framework/page_scripts.h"

namespace fw::wire {

std::string generate_invoke_key() {
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes
    // on from `got` until all 32 are filled; they become 64 hex digits.
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the system random source is unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool keys_equal(std::string_view expected, std::string_view given) {
  if (expected.size() != given.size()) return false;
  // Differences are gathered over the whole length instead of returning at the first one, so the
  // time taken does not tell how many leading bytes matched. volatile keeps the compiler from
  // cutting the loop short. Only a difference in length returns early.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff = diff | static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

bool is_app_origin(std::string_view uri) {
  // The slash is part of the prefix, so a longer host that merely begins with the origin's text
  // does not match. The bare origin without a slash does not match either.
  std::string prefix = std::string(kAppOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

std::string app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

std::string to_json_text(const Json& value) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the library's default would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

EncodedReply encode_reply(const Reply& reply) {
  EncodedReply out;
  if (const auto* json = std::get_if<Json>(&reply)) {
    out.content_type = "application/json";
    std::string text = to_json_text(*json);
    out.body.assign(text.begin(), text.end());
  } else if (const auto* text = std::get_if<JsonText>(&reply)) {
    out.content_type = "application/json";
    out.body.assign(text->text.begin(), text->text.end());
  } else if (const auto* bytes = std::get_if<Bytes>(&reply)) {
    out.content_type = "application/octet-stream";
    out.body = *bytes;
  } else if (const auto* buffer = std::get_if<Buffer>(&reply)) {
    out.content_type = "application/octet-stream";
    out.body.assign(buffer->data(), buffer->data() + buffer->size());
  } else {
    // What remains is an error: its message travels as a JSON string under status 400, so the body
    // parses as JSON just as a JSON reply does.
    out.status = 400;
    out.content_type = "application/json";
    std::string text = to_json_text(Json(std::get<base::Error>(reply).message));
    out.body.assign(text.begin(), text.end());
  }
  return out;
}

std::string body_too_large_text() {
  return "the IPC request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
}

std::string name_too_long_text(std::string_view what) {
  return "the " + std::string(what) + " is longer than " + std::to_string(kMaxNameBytes) + " bytes";
}

// Counts brackets outside strings without parsing, so the text need not be valid JSON. With limit
// 2, "[[]]" passes and "[[[" is refused at the third bracket, while "[][][]" never goes deeper
// than 1.
bool json_nesting_exceeds(std::span<const std::uint8_t> text, std::size_t limit) {
  std::size_t depth = 0;
  const std::uint8_t* p = text.data();
  const std::uint8_t* end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '"':
        // Skip the string; a backslash escapes the byte after it.
        while (p < end && *p != '"') {
          // The extra step happens only when a byte follows the backslash, so `p` cannot pass
          // `end` on text that stops right after one.
          if (*p == '\\' && end - p > 1) ++p;
          ++p;
        }
        if (p < end) ++p;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket leaves the depth at zero; without the test the unsigned count
        // would wrap and the next comparison would be meaningless.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view ct = *content_type;
  // Parameters and outer blanks do not count: " Application/JSON ; charset=utf-8" is reduced to
  // "application/json" by the end.
  if (auto semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  std::string lowered(ct);
  for (auto& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lowered == "application/json";
}

base::Result<Body> decode_body(std::optional<std::string_view> content_type, Bytes raw) {
  bool json = is_json_content_type(content_type);
  // A missing or different content type means a bytes payload, passed on untouched; the limits
  // below concern JSON only.
  if (!json) return Body(std::move(raw));
  if (raw.size() > kMaxBodyBytes) return base::err(body_too_large_text());
  // Checked before parsing, so that a value nested too deeply is never built.
  if (json_nesting_exceeds(raw, kMaxJsonDepth))
    return base::err("the IPC request body is nested deeper than " + std::to_string(kMaxJsonDepth) +
                     " levels");
  // The last argument turns exceptions off; bad input, an empty body included, comes back as a
  // discarded value instead.
  Json parsed = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (parsed.is_discarded()) return base::err("the IPC request body is not valid JSON");
  return Body(std::move(parsed));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return text;
}

namespace {

// A value's kind, or a scalar's own short text; never a nested dump.
std::string kind_of(const Json& v) {
  if (v.is_number() || v.is_boolean() || v.is_null()) return v.type_name() + std::string(" ") + v.dump();
  return v.type_name();
}

}  // namespace

// The pointer returned points into `body`, so it is good only while that body lives unchanged.
base::Result<const Json*> arg_value(const Body& body, std::string_view command, std::string_view key) {
  const Json* json = std::get_if<Json>(&body);
  std::string reason = "command ";
  reason.append(command);
  if (!json) {
    reason.append(" expected a value for key ").append(key).append(" but the IPC call used a bytes payload");
    return base::err(invalid_args(key, command, reason));
  }
  Json::const_iterator it;
  // JSON that is not an object, such as an array, is reported as lacking the key.
  if (!json->is_object() || (it = json->find(key)) == json->end()) {
    reason.append(" missing required key ").append(key);
    return base::err(invalid_args(key, command, reason));
  }
  return &*it;
}

base::Result<std::string> arg_text(const Body& body, std::string_view command, std::string_view key) {
  auto found = arg_value(body, command, key);
  if (!found) return base::Error{found.error()};
  const Json& v = **found;
  if (!v.is_string()) return base::err(invalid_args(key, command, "expected a string, found " + kind_of(v)));
  return v.get<std::string>();
}

base::Result<std::uint64_t> arg_id(const Body& body, std::string_view command, std::string_view key) {
  auto found = arg_value(body, command, key);
  if (!found) return base::Error{found.error()};
  const Json& v = **found;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in code from a signed
  // integer is kept as signed and is accepted here when not negative. -1 fails with "found number
  // -1", and 1.5 fails too.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return base::err(invalid_args(key, command, "expected an unsigned integer, found " + kind_of(v)));
}

base::Result<EventArgs> event_args(const Body& body, std::string_view command, std::string_view id_key) {
  auto event = arg_text(body, command, "event");
  if (!event) return base::Error{event.error()};
  // The limit counts bytes, not characters, and is tested before the id is looked at, so the first
  // failure is the one reported.
  if (event.value().size() > kMaxNameBytes)
    return base::err(invalid_args("event", command, name_too_long_text("event name")));
  auto id = arg_id(body, command, id_key);
  if (!id) return base::Error{id.error()};
  return EventArgs{std::move(event).value(), id.value()};
}

void ListenerRegistry::unlisten(const std::string& event, std::uint64_t id) {
  auto it = map_.find(event);
  if (it == map_.end()) return;
  it->second.erase(id);
  // The entry goes with its last id, so events nobody listens to do not pile up in the map. An
  // unknown event or id changes nothing.
  if (it->second.empty()) map_.erase(it);
}

std::vector<std::uint64_t> ListenerRegistry::ids(const std::string& event) const {
  auto it = map_.find(event);
  if (it == map_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::string deliver_script(const std::string& event, const std::vector<std::uint64_t>& ids,
                           const Json& payload) {
  // Tested here as well as in the overload below, so that a payload without listeners is never
  // serialized.
  if (ids.empty()) return {};
  return deliver_script(event, ids, JsonText{to_json_text(payload)});
}

std::string deliver_script(const std::string& event, const std::vector<std::uint64_t>& ids,
                           const JsonText& payload) {
  if (ids.empty()) return {};
  std::string ev = to_json_text(Json(event));
  // The payload is pasted into the script as an expression, once for each id, so its text must be
  // one complete JSON value. Ids 3 and 7 give two deliver calls with the same event and payload.
  const std::string& pl = payload.text;
  std::string out = "(function(){const b=window.__VELMIO_IPC__;if(!b)return;";
  for (auto id : ids)
    out.append("b.deliver(")
        .append(ev)
        .append(",")
        .append(std::to_string(id))
        .append(",")
        .append(pl)
        .append(");");
  out += "})();";
  return out;
}

namespace {

// `script` with each `token` replaced by `value`.
std::string with_value(std::string_view script, std::string_view token, const std::string& value) {
  std::string out(script);
  // The search resumes after the inserted value, so a token that occurs inside the value is not
  // replaced again.
  for (std::size_t at = 0; (at = out.find(token, at)) != std::string::npos; at += value.size())
    out.replace(at, token.size(), value);
  return out;
}

// A facility script: its own body after the shared call helper, in a scope
// of its own; the script's value is undefined.
std::string facility_script(std::string_view body) {
  std::string out = "(() => {\n";
  out.append(scripts::kCall).append(body).append("})();");
  return out;
}

}  // namespace

std::string bridge_script(std::string_view key, std::string_view label) {
  // The values go in as JSON strings with their own quotes, so the placeholders stand unquoted in
  // the script. The channel and port scripts are appended after both replacements and are
  // therefore left as they are.
  std::string script = with_value(scripts::kBridge, "VELMIO_KEY", to_json_text(Json(std::string(key))));
  return with_value(script, "VELMIO_LABEL", to_json_text(Json(std::string(label))))
      .append(scripts::kChannel)
      .append(scripts::kPort);
}

std::string dialog_script() { return facility_script(scripts::kDialog); }

std::string opener_script() { return facility_script(scripts::kOpener); }

bool is_own_url(std::string_view uri) {
  // A blob URL carries the origin of the page that created it right after this prefix, so the rest
  // is judged like a plain URL.
  if (uri.substr(0, 5) == "blob:") uri.remove_prefix(5);
  return is_app_origin(uri);
}

bool navigation_allowed(NavigationKind kind, std::string_view uri) {
  if (kind != NavigationKind::same_frame) return false;
  // An empty document or an inline frame's srcdoc takes the origin of the page that made it.
  return is_own_url(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

// The order matters: the directory part goes first, then refused characters, then leading dots and
// outer blanks, since each removal can bring new ones to the edge. "dir/.." is left with nothing
// and becomes "download".
std::string download_file_name(std::string_view suggested) {
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name = base::file_name::without_refused(suggested);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!name.empty() && (blank(name.front()) || name.front() == '.')) name.erase(0, 1);
  while (!name.empty() && blank(name.back())) name.pop_back();
  name.resize(base::utf8::head_bytes(name, 200).size());
  if (name.empty()) return "download";
  return name;
}

bool is_activation_token(std::string_view token) {
  if (token.empty() || token.size() > kActivationTokenMaxBytes) return false;
  // Accepts 0x21 to 0x7E. Bytes from 0x80 up fail whether char is signed or not, and a NUL fails
  // too, which lets the handover message use NUL as the token's terminator.
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Layout: tag and payload length as four little-endian bytes each, then the directory and
// arguments joined by '|', a NUL, and, if the token is acceptable, the token and another NUL.
// Directory "/a" with arguments "x" and "y" gives the payload "/a|x|y" plus NUL, 7 bytes, in a
// message of 15.
std::vector<std::uint8_t> encode_handover(std::string_view cwd, const std::vector<std::string>& args,
                                          std::string_view activation_token) {
  std::string payload(cwd);
  for (const auto& a : args) {
    payload += '|';
    payload += a;
  }
  payload.push_back('\0');
  if (is_activation_token(activation_token)) {
    payload += activation_token;
    payload.push_back('\0');
  }
  std::vector<std::uint8_t> out;
  out.reserve(8 + payload.size());
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(kHandoverTag);
  put32(static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<Handover> decode_handover(std::span<const std::uint8_t> message) {
  if (message.size() < 8 || message.size() > kHandoverMaxBytes) return std::nullopt;
  auto get32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(message[at + i]) << (8 * i);
    return v;
  };
  if (get32(0) != kHandoverTag) return std::nullopt;
  std::uint32_t length = get32(4);
  // The length must match exactly, so both cut-off and overlong messages are refused. The
  // subtraction cannot wrap, as at least 8 bytes were required above.
  if (length != message.size() - 8) return std::nullopt;
  std::string_view payload(reinterpret_cast<const char*>(message.data() + 8), length);
  Handover out;
  // The token is optional: if it is absent, unterminated or unacceptable, it stays unset and the
  // rest still decodes. A payload without any NUL is taken whole as directory and arguments.
  if (auto nul = payload.find('\0'); nul != std::string_view::npos) {
    std::string_view rest = payload.substr(nul + 1);
    payload = payload.substr(0, nul);
    if (auto end = rest.find('\0'); end != std::string_view::npos && is_activation_token(rest.substr(0, end)))
      out.activation_token = std::string(rest.substr(0, end));
  }
  std::string text = base::utf8::to_valid(payload);
  std::size_t start = 0;
  bool first = true;
  // The first piece is the directory and later ones are arguments: "/a|x|y" gives "/a", then "x"
  // and "y". Empty text still makes one pass and gives an empty directory, and a trailing '|' adds
  // an empty argument.
  while (true) {
    std::size_t bar = text.find('|', start);
    std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (first)
      out.cwd = std::move(piece);
    else
      out.args.push_back(std::move(piece));
    first = false;
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace fw::wire
