#pragma once
// How the web engine draws. Its compositor renders every frame of the whole
// window with OpenGL; on a machine without a GPU that is a software GL driver,
// where one frame costs tens of milliseconds of CPU however little changed.
// Without a GPU the engine is told to paint only what changed, on the CPU.
#include <filesystem>

namespace fw {

// Whether `dri_dir` holds a DRM render node (`renderD*`) that this process may
// open for reading and writing: what a GPU driver renders through.
bool gpu_render_node_available(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace fw
