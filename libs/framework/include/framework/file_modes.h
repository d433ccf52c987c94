#pragma once
// File modes of what the application writes. It runs with the file-creation
// mask 077, set before anything else starts (its web engine's processes
// inherit it), so that its data, cache and databases are readable by the
// user alone whatever the mask it was started with. Files written for the
// user elsewhere (a file saved with the dialog, a download) take the mode
// that mask would have given them.
#include <sys/types.h>

#include <filesystem>

#include "base/result.h"

namespace fw {

// Sets the mask 077 and remembers the one the process had (once; later calls
// change nothing).
void use_private_file_mask();
// The mode a new file of the user's would have had: 0666 less the mask the
// process started with (0644 when use_private_file_mask was never called).
mode_t user_file_mode();
// The mask the process started with (022 when use_private_file_mask was
// never called): programs started for the user get it back.
mode_t user_file_mask();

// Creates `dir` and its missing parents with mode 0700, and takes the group
// and other bits off an existing `dir` of ours. The error is the system's
// text for the failing step.
base::Status create_private_dir_all(const std::filesystem::path& dir);

// Takes the group and other bits off an existing file or folder of ours;
// a missing one is no error.
void make_private_if_ours(const std::filesystem::path& path);

}  // namespace fw
