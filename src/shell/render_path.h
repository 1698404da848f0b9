// Whether the GL WebKit would draw the interface with can only be Mesa's
// software renderer. There, composing the window on the GPU path costs
// several cores for seconds after each start and on every scrolled frame,
// while painting into the window directly costs a fraction of that.
#pragma once

#include <filesystem>

namespace talix::shell {

// True without a GPU device under `dev` (a DRM render node dri/renderD*, or
// NVIDIA's nvidiactl) or when `always_software` (LIBGL_ALWAYS_SOFTWARE's
// value, or null) asks Mesa for software rendering.
[[nodiscard]] bool gl_is_software_only(const std::filesystem::path& dev, const char* always_software);

}  // namespace talix::shell
