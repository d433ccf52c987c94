#pragma once
// Command permissions: which window may call which command.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fw {

struct CommandGrant {
  std::optional<unsigned long long> scope;  // never set by this program
  std::vector<std::string> windows;         // label glob patterns
  std::vector<std::string> webviews;        // label glob patterns
  bool local = true;                        // local origin; remote otherwise
  std::string remote_url_pattern;           // only for remote grants
};

// Command name -> grants, ordered by the byte order of the names.
using PermissionTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandAuthority {
  bool app_acl_present = true;
  PermissionTable allowed;
  PermissionTable denied;
};

// Glob match of a label pattern ('*' and '?').
bool label_matches(std::string_view pattern, std::string_view label);

// The per-call check: the grants that admit `command` for the calling window
// and web view, or nothing when the call is refused.
// `local_origin` is true for pages served by the application's own scheme.
std::optional<std::vector<CommandGrant>> check_command(const CommandAuthority& authority,
                                                       std::string_view command,
                                                       std::string_view window_label,
                                                       std::string_view webview_label, bool local_origin);

// The text of a refused call.
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command {} not found"

}  // namespace fw
