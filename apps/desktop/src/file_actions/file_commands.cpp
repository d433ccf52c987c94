/*
 * Binds each file command type to the function that carries it out, by adding one small lambda per
 * command to the given command bodies. A lambda only unpacks the call's parameters and forwards
 * them. Sync commands return their reply directly, while the save and reveal commands receive a
 * shared responder and answer through it.
 */
#include "file_actions/file_commands.h"

#include "file_actions/downloaded_files.h"

namespace velmio_desktop {

void register_file_commands(CommandBodies& bodies) {
  register_file_commands(bodies, desktop_file_platform());
}

void register_file_commands(CommandBodies& bodies, const std::shared_ptr<FilePlatform>& platform) {
  using namespace command_args;
  add_sync<StoreDownloadedFile>(
      bodies, [](const auto& p) { return store_downloaded_file(p.app, p.body, p.headers); });
  add_sync<AppendDownloadedPart>(
      bodies, [](const auto& p) { return append_downloaded_part(p.app, p.body, p.headers); });
  add_sync<DownloadedPartSize>(
      bodies, [](const auto& p) { return downloaded_part_size(p.app, p.user_id, p.file_id); });
  add_sync<FinishDownloadedPart>(bodies, [](const auto& p) {
    return finish_downloaded_part(p.app, p.user_id, p.file_id, p.filename, p.size);
  });
  add_sync<DiscardDownloadedPart>(
      bodies, [](const auto& p) { return discard_downloaded_part(p.app, p.user_id, p.file_id); });
  // The check yields a plain bool, so it is wrapped in JSON to become a reply.
  add_sync<CachedFileExists>(bodies, [](const auto& p) {
    return fw::Reply(fw::Json(cached_file_exists(p.app, p.user_id, p.file_id)));
  });
  add_sync<ReadDownloadedFile>(bodies, [](const auto& p) {
    return read_downloaded_file(p.app, p.user_id, p.file_id, p.start, p.end);
  });
  // Capturing the shared pointer by value keeps the platform alive as long as this body exists.
  add_sync<OpenDownloadedFile>(bodies, [platform](const auto& p) {
    return open_downloaded_file(p.app, *platform, p.user_id, p.file_id);
  });
  // Returning from this lambda does not answer the call; the responder moves into the save, which
  // answers later.
  add_async<SaveDownloadedFile>(bodies, [](const auto& p, std::shared_ptr<fw::Responder> responder) {
    save_downloaded_file(p.app, p.user_id, p.file_id, std::move(responder));
  });
  add_deferred<RevealDownloadedFile>(bodies, [](const auto& p, std::shared_ptr<fw::Responder> responder) {
    reveal_downloaded_file(p.app, p.user_id, p.file_id, std::move(responder));
  });
}

}  // namespace velmio_desktop
