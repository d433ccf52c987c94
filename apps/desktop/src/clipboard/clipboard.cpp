/*
 * Carries out the clipboard commands and forwards file drags to the page. Text and file reads
 * finish in a platform callback that resolves the responder, while writes and attachment calls
 * return their reply directly. File lists from the clipboard and from drops both go through
 * AttachmentHandles, which gives the page handles for later ranged reads. A file to be copied is
 * first written to its own staging folder in the cache, and that folder stays after a successful
 * copy until remove_clipboard_leftovers finds it old enough.
 */
#include "clipboard/clipboard.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "base/utf8.h"
#include "file_actions/file_io.h"
#include "file_actions/file_names.h"
#include "velmio/shell_events.h"

namespace velmio_desktop {
namespace fs = std::filesystem;

namespace {
base::Error error(std::string_view text) { return base::err(std::string(text)); }

// Answers a clipboard read that did not succeed, with `failed` when the
// clipboard had the content but it could not be read; false when the read
// succeeded and the caller answers.
bool answered_failure(ClipboardOutcome outcome, fw::Responder& responder, std::string_view failed) {
  // Ok leaves the responder unresolved, so the caller must still answer; after true it must not
  // answer again.
  switch (outcome) {
    case ClipboardOutcome::Unavailable:
      responder.resolve(error("无法读取系统剪贴板，请重试"));
      return true;
    case ClipboardOutcome::Failed:
      responder.resolve(error(failed));
      return true;
    case ClipboardOutcome::Ok:
      break;
  }
  return false;
}
}  // namespace

void clipboard_text(FilePlatform& platform, std::shared_ptr<fw::Responder> responder) {
  platform.read_clipboard_text([responder = std::move(responder)](const ClipboardRead<std::string>& read) {
    if (answered_failure(read.outcome, *responder, "无法读取剪贴板文本，请重试")) return;
    // A successful read without a value is answered as an empty string, not as an error.
    responder->resolve(fw::Json(read.value.value_or(std::string())));
  });
}

void clipboard_files(FilePlatform& platform, std::shared_ptr<AttachmentHandles> handles,
                     std::shared_ptr<fw::Responder> responder) {
  // The callback holds shared ownership of the registry and the responder, so both last until the
  // platform delivers the read.
  platform.read_clipboard_files([handles = std::move(handles), responder = std::move(responder)](
                                    const ClipboardRead<std::vector<std::string>>& read) {
    if (answered_failure(read.outcome, *responder, "无法读取剪贴板文件列表")) return;
    if (!read.value) return responder->resolve(fw::Json::array());
    auto registered = handles->register_entries(*read.value);
    // This is the failure of the whole list, as when the registry lock refuses. A single bad file
    // is reported inside the list instead.
    if (!registered) return responder->resolve(base::err(registered.error()));
    responder->resolve(to_json_text(*registered));
  });
}

fw::Reply read_attachment_range(AttachmentHandles& handles, std::string_view handle, std::uint64_t start,
                                std::uint64_t end) {
  return handles.read_range(handle, start, end);
}

// Answers null whether or not the handle was known, so releasing twice is harmless to the caller.
fw::Reply release_attachment(AttachmentHandles& handles, std::string_view handle) {
  handles.release(handle);
  return fw::Json(nullptr);
}

fw::Reply copy_text_to_clipboard(FilePlatform& platform, const std::string& text) {
  switch (platform.write_clipboard_text(text)) {
    case ClipboardOutcome::Ok:
      return fw::Json(nullptr);
    case ClipboardOutcome::Unavailable:
      return error("无法访问系统剪贴板，请重试");
    case ClipboardOutcome::Failed:
      break;
  }
  return error("复制失败，请稍后重试");
}

// The name and the body are checked before anything is created on disk. Once the staging folder
// exists, each failing path must call discard, while success keeps the folder because the
// clipboard now refers to the file in it.
fw::Reply copy_file_to_clipboard(fw::AppHandle& app, FilePlatform& platform, const fw::Body& body,
                                 const std::optional<std::string>& filename) {
  auto encoded = metadata_header(filename);
  if (!encoded) return error("缺少文件名，无法复制");
  auto name = percent_decode_utf8(*encoded);
  if (!name) return error("文件名编码无效");
  // Validation runs on the decoded name, so an escaped slash such as "%2F" is judged as the slash
  // it becomes in the path.
  if (auto valid = validate_file_name(*name); !valid) return base::err(valid.error());
  const auto* bytes = std::get_if<fw::Bytes>(&body);
  if (!bytes) return error("文件数据无效，无法复制");

  auto cache = app.app_cache_dir();
  if (!cache) return error("无法访问文件缓存目录");
  fs::path staging_root = *cache / kClipboardStagingDir;
  if (!make_private_dirs(staging_root)) return error("无法创建文件缓存目录，请检查磁盘空间和权限");
  // A separate folder for each copy lets the file keep its own name: two copies of "a.txt" do not
  // overwrite each other.
  auto staging = create_unique_dir(staging_root, "file-");
  if (!staging) return error("无法准备文件，请检查磁盘空间和权限");
  auto discard = [&] {
    // The error_code overload keeps a failed cleanup from throwing, so the caller still gets the
    // error that led here.
    std::error_code ec;
    fs::remove_all(*staging, ec);
  };

  // Mode 0600 lets only the owner read and write the staged file.
  if (write_file_replacing(*staging, *name, *bytes, 0600) != ReplaceStep::Done) {
    discard();
    return error("无法写入文件，请检查磁盘空间和权限");
  }
  switch (platform.write_clipboard_files({*staging / *name})) {
    case ClipboardOutcome::Ok:
      return fw::Json(nullptr);
    case ClipboardOutcome::Unavailable:
      discard();
      return error("无法访问系统剪贴板，请重试");
    case ClipboardOutcome::Failed:
      break;
  }
  discard();
  return error("复制文件失败，请稍后重试");
}

void forward_file_drag(AttachmentHandles& handles, fw::Window& window, const fw::WindowEvent& event) {
  auto point = [&](fw::JsonWriter& w) {
    w.member("x", static_cast<std::int64_t>(event.x));
    w.member("y", static_cast<std::int64_t>(event.y));
  };
  switch (event.kind) {
    case fw::WindowEventKind::FileDragOver: {
      fw::JsonWriter w;
      w.begin_object();
      point(w);
      w.end_object();
      (void)window.emit(shell_events::kFileDragOver, w.take());
      return;
    }
    case fw::WindowEventKind::FileDragLeft:
      (void)window.emit(shell_events::kFileDragLeave, fw::Json(nullptr));
      return;
    case fw::WindowEventKind::FilesDropped: {
      if (!window.has_listener(shell_events::kFilesDropped)) return;
      // Only local files are taken: a drop carries URIs, and anything else
      // (a web link, a bare text) is never read as a path.
      std::vector<std::string> local;
      for (const auto& uri : event.uris)
        if (uri.starts_with("file://")) local.push_back(uri);
      // A refused registration sends no event at all, so the page is not told of the drop.
      auto taken = handles.register_entries(local);
      if (!taken) return;
      std::vector<ClipboardFile> registered;
      auto next = taken->begin();
      // Merges the results back into drop order. For a file, a web link and another file, local
      // holds two entries and next advances on the first and third URI, with a refusal placed
      // between them. Both loops must use the same prefix test, or next would pair results with
      // the wrong URIs or run past the end.
      for (const auto& uri : event.uris) {
        if (uri.starts_with("file://")) {
          registered.push_back(std::move(*next++));
          continue;
        }
        ClipboardFile refused;
        refused.name = base::utf8::to_valid(uri);
        // The handle stays empty, which marks the entry as one the page cannot read.
        refused.error = "只能发送本机上的文件";
        registered.push_back(std::move(refused));
      }
      fw::JsonWriter w;
      w.begin_object();
      point(w);
      w.key("files");
      write_entries(w, registered);
      w.end_object();
      // A page that cannot be told of the files cannot release them.
      if (!window.emit(shell_events::kFilesDropped, w.take()))
        for (const auto& file : registered) handles.release(file.handle);
      return;
    }
    default:
      return;
  }
}

void remove_clipboard_leftovers(const fs::path& cache_dir) {
  const auto now = std::chrono::system_clock::now();
  std::error_code ec;
  // If the staging folder does not exist, the error code makes this an end iterator and the loop
  // does nothing.
  for (const auto& entry : fs::directory_iterator(cache_dir / kClipboardStagingDir, ec)) {
    // The folder's own time: set when its file was written, not changed by reads.
    struct stat st {};
    // lstat reads the entry itself, so a link is judged by its own time and not by its target's.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // With a lifetime of 24 hours, a folder aged 23 hours stays and one aged exactly 24 hours is
    // removed.
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) < kClipboardStagingLifetime) continue;
    std::error_code remove_ec;
    // A folder that cannot be removed is left for a later call, and the loop goes on to the next.
    fs::remove_all(entry.path(), remove_ec);
  }
}

}  // namespace velmio_desktop
