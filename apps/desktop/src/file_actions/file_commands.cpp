#include "file_actions/file_commands.h"

#include "file_actions/downloaded_files.h"

namespace velmio_desktop {

void register_file_commands(CommandBodies& bodies) {
  register_file_commands(bodies, desktop_file_platform());
}

void register_file_commands(CommandBodies& bodies, std::shared_ptr<FilePlatform> platform) {
  bodies["store_downloaded_file"] =
      SyncBody([](const Call& call) { return store_downloaded_file(*call.app, *call.body, *call.headers); });
  bodies["append_downloaded_part"] =
      SyncBody([](const Call& call) { return append_downloaded_part(*call.app, *call.body, *call.headers); });
  bodies["downloaded_part_size"] =
      SyncBody([](const Call& call) { return downloaded_part_size(*call.app, call.str(0), call.str(1)); });
  bodies["finish_downloaded_part"] = SyncBody([](const Call& call) {
    return finish_downloaded_part(*call.app, call.str(0), call.str(1), call.str(2), call.u64(3));
  });
  bodies["discard_downloaded_part"] =
      SyncBody([](const Call& call) { return discard_downloaded_part(*call.app, call.str(0), call.str(1)); });
  bodies["cached_file_exists"] = SyncBody([](const Call& call) {
    return fw::Reply(fw::Json(cached_file_exists(*call.app, call.str(0), call.str(1))));
  });
  bodies["read_downloaded_file"] = SyncBody([](const Call& call) {
    return read_downloaded_file(*call.app, call.str(0), call.str(1), call.u64(2), call.u64(3));
  });
  bodies["open_downloaded_file"] = SyncBody([platform](const Call& call) {
    return open_downloaded_file(*call.app, *platform, call.str(0), call.str(1));
  });
  bodies["save_downloaded_file"] = AsyncBody([](Call call, std::shared_ptr<fw::Responder> responder) {
    save_downloaded_file(*call.app, call.str(0), call.str(1), std::move(responder));
  });
  bodies["reveal_downloaded_file"] =
      SyncBody([](const Call& call) { return reveal_downloaded_file(*call.app, call.str(0), call.str(1)); });
}

}  // namespace velmio_desktop
