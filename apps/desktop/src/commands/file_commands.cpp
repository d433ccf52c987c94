/*
 * Fills the command table with small adapters, each of which takes one command's parsed parameters
 * and passes them to a function of downloaded_files.h. Most adapters return their reply directly;
 * the save and reveal ones are given a responder instead and hand it on, so their answer comes
 * through that object. Registration does no file work itself, since the bodies run only when a
 * command is invoked.
 */
#include "commands/file_commands.h"

#include "file_actions/downloaded_files.h"

namespace velmio_desktop {

void register_file_commands(CommandBodies& bodies) {
  register_file_commands(bodies, desktop_file_platform());
}

void register_file_commands(CommandBodies& bodies, const std::shared_ptr<FilePlatform>& platform) {
  using namespace command_args;
  add<StoreDownloadedFile>(
      bodies, [](const auto& p) { return store_downloaded_file(p.app, p.body, p.user, p.file, p.filename); });
  add<AppendDownloadedPart>(
      bodies, [](const auto& p) { return append_downloaded_part(p.app, p.body, p.user, p.file, p.offset); });
  add<DownloadedPartSize>(bodies,
                          [](const auto& p) { return downloaded_part_size(p.app, p.user_id, p.file_id); });
  add<FinishDownloadedPart>(bodies, [](const auto& p) {
    return finish_downloaded_part(p.app, p.user_id, p.file_id, p.filename, p.size);
  });
  add<DiscardDownloadedPart>(
      bodies, [](const auto& p) { return discard_downloaded_part(p.app, p.user_id, p.file_id); });
  add<CachedFileExists>(bodies, [](const auto& p) {
    return fw::Reply(fw::Json(cached_file_exists(p.app, p.user_id, p.file_id)));
  });
  add<ReadDownloadedFile>(bodies, [](const auto& p) {
    return read_downloaded_file(p.app, p.user_id, p.file_id, p.start, p.end);
  });
  // The shared pointer is captured by value, so the platform object lives as long as this body
  // does, past the end of the registration call.
  add<OpenDownloadedFile>(bodies, [platform](const auto& p) {
    return open_downloaded_file(p.app, *platform, p.user_id, p.file_id);
  });
  add<SaveDownloadedFile>(bodies, [](const auto& p, std::shared_ptr<fw::Responder> responder) {
    save_downloaded_file(p.app, p.user_id, p.file_id, std::move(responder));
  });
  add<RevealDownloadedFile>(bodies, [](const auto& p, std::shared_ptr<fw::Responder> responder) {
    reveal_downloaded_file(p.app, p.user_id, p.file_id, std::move(responder));
  });
}

}  // namespace velmio_desktop
