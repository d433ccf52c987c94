#pragma once
// The clipboard commands: text, file lists read into attachment handles,
// ranged reads of those files, and putting text or a handed-over file on the
// clipboard.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/attachment_handles.h"
#include "file_actions/file_platform.h"
#include "framework/app.h"
#include "framework/ipc.h"

namespace velmio_desktop {

// Answer later, from the main loop, through `responder`.
void clipboard_text(FilePlatform& platform, std::shared_ptr<fw::Responder> responder);
void clipboard_files(FilePlatform& platform, std::shared_ptr<AttachmentHandles> handles,
                     std::shared_ptr<fw::Responder> responder);

fw::Reply read_attachment_range(AttachmentHandles& handles, std::string_view handle, std::uint64_t start,
                                std::uint64_t end);
fw::Reply release_attachment(AttachmentHandles& handles, std::string_view handle);
fw::Reply copy_text_to_clipboard(FilePlatform& platform, const std::string& text);
// `filename`: the x-velmio-filename header, when the call has it.
fw::Reply copy_file_to_clipboard(fw::AppHandle& app, FilePlatform& platform, const fw::Body& body,
                                 const std::optional<std::string>& filename);

// Files put on the clipboard are staged in folders under this folder of the
// cache, one per copy. A staged file outlives the clipboard's offer of it
// (a clipboard manager, or a program that was handed its path, may read it
// later), so staging folders are removed only at start, once a day old.
inline constexpr const char* kClipboardStagingDir = "clipboard";
inline constexpr std::chrono::hours kClipboardStagingLifetime{24};
// Removes the staging folders that are older than kClipboardStagingLifetime.
void remove_clipboard_leftovers(const std::filesystem::path& cache_dir);

// Hands a drag of outside files on to the window's page, as the page events
// file-drag-over (the pointer while the drag moves over the page: {x, y}),
// file-drag-leave and files-dropped ({x, y, files}: entries as
// clipboard_files answers them). Dropped files are registered under
// attachment handles, as the clipboard's are, so the page reads them by
// handle and never sees their paths; nothing is registered when the page
// does not listen to drops. Other events are ignored.
void forward_file_drag(AttachmentHandles& handles, fw::Window& window, const fw::WindowEvent& event);

}  // namespace velmio_desktop
