/*
 * Decides whether a command may run for a given window and webview. A lookup by command name
 * yields grants, whose label patterns are then matched against the caller's labels. Deny grants
 * are tried before allow grants. Nothing here keeps state between calls.
 */
#include "framework/acl.h"

namespace fw {

// Only the latest '*' is remembered: on a mismatch it swallows one more byte and matching resumes
// behind it. For "a*c" against "abcc", the star first takes "b", then "bc", and the last "c"
// matches.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with '*' (any run) and '?' (one byte).
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool grant_fits(const CommandGrant& g, std::string_view window_label, std::string_view webview_label,
                bool local_origin) {
  // This program has no remote grants; a page of another origin never fits.
  if (!g.local || !local_origin) return false;
  // One matching pattern in either list is enough; a grant with both lists empty fits nothing.
  for (const auto& w : g.webviews)
    if (label_matches(w, webview_label)) return true;
  for (const auto& w : g.windows)
    if (label_matches(w, window_label)) return true;
  return false;
}

}  // namespace

std::optional<std::vector<CommandGrant>> check_command(const CommandAuthority& authority,
                                                       std::string_view command,
                                                       std::string_view window_label,
                                                       std::string_view webview_label, bool local_origin) {
  if (auto it = authority.denied.find(command); it != authority.denied.end()) {
    // One fitting deny grant refuses the command, whatever the allow grants say.
    for (const auto& g : it->second)
      if (grant_fits(g, window_label, webview_label, local_origin)) return std::nullopt;
  }
  auto it = authority.allowed.find(command);
  if (it == authority.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& g : it->second)
    if (grant_fits(g, window_label, webview_label, local_origin)) kept.push_back(g);
  // Callers never get an empty list: a result always holds at least one grant.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace fw
