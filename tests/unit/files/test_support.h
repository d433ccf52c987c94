/*
 * Lets tests run the file commands without a real clipboard, web page or user profile. AppFixture
 * points a fake application at scratch paths, store_headers builds the request headers, and the
 * wrappers at the end split them into the parameters the commands take. The Reply that comes back
 * is opened with json_of, bytes_text or error_of, while an answer sent through a responder is kept
 * by RecordingResponder. ScriptedPlatform serves reads from the same `text` and `files` that
 * successful writes fill, so a test can copy and then read back.
 */
#pragma once
// Shared helpers of the file tests: a recording responder, a scripted
// platform and a fake application in a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clipboard/clipboard.h"
#include "file_actions/downloaded_files.h"
#include "file_actions/file_platform.h"
#include "framework/ipc.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/replies.h"
#include "test_support/temp_dir.h"

namespace velmio_desktop::testing {

using test_support::TempDir;

// Opening an ofstream does not create directories, so the parents are made first. An existing file
// is replaced whole.
inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A missing file reads as "", just like an empty one, so a test that cares must check existence
// separately.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline fw::Bytes bytes_of(const std::string& s) { return fw::Bytes(s.begin(), s.end()); }
inline std::string text_of(const fw::Bytes& b) { return std::string(b.begin(), b.end()); }

// The error text of a reply, or "" when it is not an error.
inline std::string error_of(const fw::Reply& r) {
  if (const auto* e = std::get_if<base::Error>(&r)) return e->message;
  return "";
}
inline std::string bytes_text(const fw::Reply& r) {
  if (auto b = fw::testing::reply_bytes(r)) return text_of(*b);
  // ADD_FAILURE marks the test failed but lets it run on, which is why a value is still returned.
  ADD_FAILURE() << "not bytes: " << error_of(r);
  return "";
}
inline fw::Json json_of(const fw::Reply& r) {
  if (auto j = fw::testing::reply_json(r)) return *j;
  ADD_FAILURE() << "not JSON: " << error_of(r);
  return nullptr;
}

inline mode_t mode_of(const std::filesystem::path& p) {
  // lstat reports a symbolic link itself, not its target. The struct starts zeroed, so a path that
  // does not exist gives 0.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

// Files whose names start with ".tmp" anywhere below `dir`.
inline std::vector<std::filesystem::path> temp_files_below(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // With an error code, a `dir` that cannot be opened yields the end iterator, and so an empty
  // list, instead of an exception.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().starts_with(".tmp")) out.push_back(it->path());
  return out;
}

class RecordingResponder : public fw::Responder {
 public:
  void resolve(fw::Reply reply) override {
    ++answers;
    // Only the first reply is kept while `answers` counts them all, so a test can detect a double
    // answer.
    if (!reply_) reply_ = std::move(reply);
  }
  bool answered() const override { return reply_.has_value(); }
  // Needs answered() to be true; the optional is dereferenced unchecked.
  const fw::Reply& reply() const { return *reply_; }
  int answers = 0;

 private:
  std::optional<fw::Reply> reply_;
};

// A platform whose clipboard is a plain value; reads answer at once unless
// `defer_reads` is set, then they wait in `pending` until run.
class ScriptedPlatform : public FilePlatform {
 public:
  void read_clipboard_text(std::function<void(ClipboardRead<std::string>)> done) override {
    // `read_outcome` and `text` are read when the answer runs, not when it is requested, so a test
    // may change them while a read is pending. The lambda holds `this`, so the platform must
    // outlive `pending`.
    auto answer = [this, done] { done({read_outcome, text}); };
    if (defer_reads)
      pending.push_back(answer);
    else
      answer();
  }
  void read_clipboard_files(std::function<void(ClipboardRead<std::vector<std::string>>)> done) override {
    auto answer = [this, done] { done({read_outcome, files}); };
    if (defer_reads)
      pending.push_back(answer);
    else
      answer();
  }
  ClipboardOutcome write_clipboard_text(const std::string& t) override {
    if (write_outcome == ClipboardOutcome::Ok) text = t;
    return write_outcome;
  }
  ClipboardOutcome write_clipboard_files(const std::vector<std::filesystem::path>& list) override {
    if (write_outcome != ClipboardOutcome::Ok) return write_outcome;
    // Engages the optional even for an empty list, and drops the paths of an earlier write.
    files = std::vector<std::string>();
    for (const auto& p : list) files->push_back("file://" + p.string());
    return write_outcome;
  }
  std::vector<std::string> content_types(const std::filesystem::path&) override { return types; }

  ClipboardOutcome read_outcome = ClipboardOutcome::Ok;
  ClipboardOutcome write_outcome = ClipboardOutcome::Ok;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> files;
  std::vector<std::string> types = {"text/plain"};
  bool defer_reads = false;
  std::vector<std::function<void()>> pending;
};

// A fake application with its data and cache directories in a scratch dir.
struct AppFixture {
  // Declared before `app`, so it is built first and destroyed last.
  TempDir scratch{"velmio-files"};
  fw::testing::FakeApp app;
  AppFixture() {
    app.data_dir = scratch.path() / "data" / "com.velmio.desktop";
    app.cache_dir = scratch.path() / "cache" / "com.velmio.desktop";
  }
  std::filesystem::path file_dir(const std::string& user, const std::string& file) const {
    return app.data_dir / "attachments" / user / file;
  }
};

inline fw::Headers store_headers(const std::string& user, const std::string& file, const std::string& name) {
  fw::Headers h;
  // Set in mixed case but looked up in lower case by the wrappers below, so they depend on lookup
  // ignoring case.
  h.set("X-Velmio-User", user);
  h.set("x-velmio-file", file);
  h.set("x-velmio-filename", name);
  return h;
}

// The commands that take request headers, called as a request with `h`
// reaches them: each header the command reads in its own parameter.
inline fw::Reply store_downloaded_file(fw::AppHandle& app, const fw::Body& body, const fw::Headers& h) {
  // The qualified name is needed because this wrapper hides the command of the same name.
  return velmio_desktop::store_downloaded_file(app, body, h.get("x-velmio-user"), h.get("x-velmio-file"),
                                               h.get("x-velmio-filename"));
}
inline fw::Reply append_downloaded_part(fw::AppHandle& app, const fw::Body& body, const fw::Headers& h) {
  return velmio_desktop::append_downloaded_part(app, body, h.get("x-velmio-user"), h.get("x-velmio-file"),
                                                h.get("x-velmio-offset"));
}
inline fw::Reply copy_file_to_clipboard(fw::AppHandle& app, FilePlatform& platform, const fw::Body& body,
                                        const fw::Headers& h) {
  return velmio_desktop::copy_file_to_clipboard(app, platform, body, h.get("x-velmio-filename"));
}

}  // namespace velmio_desktop::testing
