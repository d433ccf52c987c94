#pragma once
// The permission table: which window may call which command.
#include "framework/acl.h"

namespace velmio_desktop {

// The allowed table from the command table's windows and its framework grants
// (one local grant per window, each naming one plain label), no denials, and
// the shell's own commands under the table.
fw::CommandAuthority command_authority();

}  // namespace velmio_desktop
