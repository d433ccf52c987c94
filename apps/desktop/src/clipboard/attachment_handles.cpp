/*
 * Turns clipboard entries into registered files whose bytes are later read in ranges by handle.
 * Registration resolves an entry to a canonical path, records the file's facts and draws a handle;
 * a read looks the handle up, opens the path again and compares the facts of the open descriptor
 * with the recorded ones before it copies bytes. The map is touched only inside mu_.run, and reads
 * and registrations answer with the busy error when that run yields no result. An entry that
 * cannot be registered becomes a list item with an error text, so the entries around it still
 * succeed.
 */
#include "clipboard/attachment_handles.h"

#include <stdlib.h>

#include <memory>

#include "base/utf8.h"
#include "clipboard/file_uri.h"
#include "file_actions/file_names.h"
#include "framework/json_writer.h"

namespace velmio_desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBusy = "文件读取繁忙，请重试";

base::Error error(std::string_view text) { return base::err(std::string(text)); }

// The last component of an entry's text, for naming a failed entry.
std::string last_component(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto slash = text.rfind('/');
  return base::utf8::to_valid(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

ClipboardFile failed(std::string name, std::string_view why) {
  ClipboardFile f;
  f.name = std::move(name);
  f.error = std::string(why);
  return f;
}

}  // namespace

fw::JsonText to_json_text(const std::vector<ClipboardFile>& list) {
  fw::JsonWriter w;
  write_entries(w, list);
  return w.take();
}

void write_entries(fw::JsonWriter& w, const std::vector<ClipboardFile>& list) {
  w.begin_array();
  for (const auto& f : list) {
    w.begin_object();
    w.member("handle", f.handle);
    w.member("name", f.name);
    w.member("size", f.size);
    w.member("modified", f.modified);
    w.member("error", f.error);
    w.end_object();
  }
  w.end_array();
}

// fetch_add returns the value before the increment, so the first handle is "1" and the next "2".
std::string AttachmentHandles::next_handle() { return std::to_string(next_.fetch_add(1)); }

// Zero can mean an empty registry or a lock that refused the call.
std::size_t AttachmentHandles::size() const {
  return mu_.run([&] { return files_.size(); }).value_or(0);
}

// Expects the caller to hold mu_, since it inserts into files_ without locking. Each refusal
// returns before next_handle, so a failed entry uses up no number and leaves the map as it was.
ClipboardFile AttachmentHandles::register_one(const std::string& entry) {
  fs::path path;
  std::string shown_name;
  if (entry.starts_with("file://")) {
    auto local = local_path_of_file_uri(entry);
    if (!local) return failed(last_component(entry), "剪贴板文件路径无效");
    path = std::move(*local);
    shown_name = last_component(path.string());
  } else {
    path = entry;
    shown_name = last_component(entry);
  }
  if (path.empty()) return failed(shown_name, "剪贴板文件路径无效");

  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter. Links
  // are resolved here, so an entry "a.txt" that links to "b.txt" is checked, named and stored as
  // "b.txt".
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return failed(shown_name, "剪贴板文件已移动或无法读取，请重新复制");
  fs::path canonical(real.get());
  auto facts = check_attachment_file(canonical);
  if (!facts) return failed(shown_name, facts.error());
  if (!canonical.has_filename()) return failed(shown_name, "文件名无效");

  ClipboardFile out;
  out.handle = next_handle();
  out.name = base::utf8::to_valid(canonical.filename().string());
  out.size = facts->size;
  out.modified = facts->modified_ms();
  files_.emplace(out.handle, RegisteredFile{std::move(canonical), *facts});
  return out;
}

base::Result<std::vector<ClipboardFile>> AttachmentHandles::register_entries(
    const std::vector<std::string>& entries) {
  auto out = mu_.run([&] {
    std::vector<ClipboardFile> list;
    list.reserve(entries.size());
    // Gives one result per entry in the same order, failures included; forward_file_drag relies on
    // this to pair results with its URIs. An entry listed twice gets two handles.
    for (const auto& entry : entries) list.push_back(register_one(entry));
    return list;
  });
  if (!out) return error(kBusy);
  return std::move(*out);
}

fw::Reply AttachmentHandles::read_range(std::string_view handle, std::uint64_t start, std::uint64_t end) {
  auto out = mu_.run([&] { return read_range_locked(handle, start, end); });
  if (!out) return error(kBusy);
  return std::move(*out);
}

fw::Reply AttachmentHandles::read_range_locked(std::string_view handle, std::uint64_t start,
                                               std::uint64_t end) {
  auto it = files_.find(std::string(handle));
  if (it == files_.end()) return error("文件已移除，请重新添加");
  const RegisteredFile& file = it->second;
  // The range is judged against the size recorded at registration, before the file is opened.
  if (!read_range_allowed(start, end, file.facts.size)) return error("文件读取范围无效");

  // Examine and read through one descriptor, so the bytes come from the very
  // file that matched the registration.
  UniqueFd fd = open_for_reading(file.canonical_path);
  if (!fd) return error("文件不可读取，请重新添加");
  auto now = check_attachment_fd(fd.get());
  if (!now) return base::err(now.error());
  // Either mismatch refuses the read. The entry stays registered, so the page still has to release
  // the handle.
  if (!now->same_content_stamp(file.facts) || !now->same_file(file.facts))
    return error("文件内容已变化，请移除后重新添加");
  if (start > static_cast<std::uint64_t>(INT64_MAX)) return error("文件读取失败");
  // Filled by the read, so not zero-filled first.
  fw::Buffer out(static_cast<std::size_t>(end - start));
  if (!read_exact_at(fd.get(), start, {out.data(), out.size()})) return error("文件读取失败，请重新添加");
  return out;
}

void AttachmentHandles::release(std::string_view handle) {
  (void)mu_.run([&] { files_.erase(std::string(handle)); });
}

}  // namespace velmio_desktop
