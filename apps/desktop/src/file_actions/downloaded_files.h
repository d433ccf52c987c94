#pragma once
// The per-user store of downloaded files under the application-data
// directory: attachments/<user>/<file>/{filename, content/<name>, export.json}.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "file_actions/file_platform.h"
#include "framework/app.h"
#include "framework/ipc.h"

namespace velmio_desktop {

// The directory of one stored file (not created here).
base::Result<std::filesystem::path> downloaded_file_dir(const fw::AppHandle& app, std::string_view user_id,
                                                        std::string_view file_id);

struct CachedCopy {
  std::string name;            // the stored file name
  std::filesystem::path path;  // content/<name>
};
// Finds the stored copy of a file directory.
base::Result<CachedCopy> locate_cached_file(const std::filesystem::path& dir);

// Removes the temporary files that stores ended mid-way left in the store
// (run at start, before any command).
void remove_store_leftovers(const std::filesystem::path& app_data_dir);

// The file's bytes, with the headers x-velmio-user, x-velmio-file and
// x-velmio-filename (each nothing when the call lacks it).
fw::Reply store_downloaded_file(fw::AppHandle& app, const fw::Body& body,
                                const std::optional<std::string>& user,
                                const std::optional<std::string>& file,
                                const std::optional<std::string>& filename);
bool cached_file_exists(fw::AppHandle& app, std::string_view user_id, std::string_view file_id);

// A file too large to pass through the page in one body is stored in pieces:
// each piece is written at its offset into a temporary file beside the copy
// (header x-velmio-offset; offset 0 starts a new one), and the whole is moved
// into place by `finish_downloaded_part` once the page has checked it.
// Answers the part's size after the write.
fw::Reply append_downloaded_part(fw::AppHandle& app, const fw::Body& body,
                                 const std::optional<std::string>& user,
                                 const std::optional<std::string>& file,
                                 const std::optional<std::string>& offset_header);
// The size of the unfinished part of a file, 0 when there is none.
fw::Reply downloaded_part_size(fw::AppHandle& app, std::string_view user_id, std::string_view file_id);
// Moves a part of exactly `size` bytes into place as the copy named `name`.
fw::Reply finish_downloaded_part(fw::AppHandle& app, std::string_view user_id, std::string_view file_id,
                                 std::string_view name, std::uint64_t size);
// Deletes the unfinished part of a file, if any.
fw::Reply discard_downloaded_part(fw::AppHandle& app, std::string_view user_id, std::string_view file_id);
fw::Reply read_downloaded_file(fw::AppHandle& app, std::string_view user_id, std::string_view file_id,
                               std::uint64_t start, std::uint64_t end);
fw::Reply open_downloaded_file(fw::AppHandle& app, FilePlatform& platform, std::string_view user_id,
                               std::string_view file_id);
// Answers `responder` once the file manager (or the folder's program) took
// the file, on the UI thread.
void reveal_downloaded_file(fw::AppHandle& app, std::string_view user_id, std::string_view file_id,
                            std::shared_ptr<fw::Responder> responder);

// Asynchronous: shows the save dialog on the UI thread, copies on the
// blocking pool, answers `responder` exactly once (true saved, false
// cancelled, or an error text). May be called from any thread.
void save_downloaded_file(fw::AppHandle& app, std::string user_id, std::string file_id,
                          std::shared_ptr<fw::Responder> responder);

}  // namespace velmio_desktop
