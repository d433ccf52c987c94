/*
 * Connects the identity-key and device-name commands to their functions and turns the results into
 * replies: a failure becomes an error reply, and a success without a value becomes JSON null.
 */
#include "commands/identity_commands.h"

#include <utility>

#include "identity/device_name.h"
#include "identity/identity_key.h"

namespace velmio_desktop {

void register_identity_commands(CommandBodies& bodies) {
  add<command_args::LoadIdentityKey>(bodies, [](const auto& p) -> fw::Reply {
    auto text = load_identity_key(*p.identity_key_file);
    if (!text) return fw::reply_error(text.error());
    // A successful load can still carry no key text; the page then gets null, which it can tell
    // apart from an error.
    if (!text.value()) return fw::Json(nullptr);
    return fw::Json(std::move(*text.value()));
  });
  add<command_args::SaveIdentityKey>(bodies, [](const auto& p) -> fw::Reply {
    auto saved = save_identity_key(*p.identity_key_file, p.secret, p.public_key);
    if (!saved) return fw::reply_error(saved.error());
    return fw::Json(nullptr);
  });
  add<command_args::GetDeviceName>(bodies,
                                   [](const auto&) -> fw::Reply { return fw::Json(get_device_name()); });
}

}  // namespace velmio_desktop
