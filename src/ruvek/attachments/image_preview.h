// A picture's preview, scaled down in a child process (talix-image-preview,
// gdk-pixbuf) to at most a given side, so the window is handed no more
// pixels than it draws and a picture that is hard to decode costs a child
// that is stopped at a time limit, never the program. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::ruvek::attachments {

inline constexpr std::chrono::milliseconds PREVIEW_TIME_LIMIT{15000};
// The sides a preview may be asked for.
inline constexpr std::uint32_t PREVIEW_SIDE_MIN = 64;
inline constexpr std::uint32_t PREVIEW_SIDE_MAX = 4096;

struct ImagePreview {
    std::string png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Where the preview program is: the one given here (tests), else
// lib/talix-os/talix-image-preview beside the program's folder.
void set_image_preview_program(std::filesystem::path program);

// The picture scaled (keeping its proportions) so neither side passes
// `max_side` (clamped to PREVIEW_SIDE_MIN..PREVIEW_SIDE_MAX), as a PNG.
[[nodiscard]] Result<ImagePreview> image_preview_in_child(
    std::string_view image, std::uint32_t max_side, std::chrono::milliseconds time_limit = PREVIEW_TIME_LIMIT);

// The preview program's answer to one picture: "preview\n", then
// "<width> <height>\n" and the PNG; or "error\n" and the sentence. The
// reader takes what follows the mark, and accepts only a PNG of the size it
// says.
[[nodiscard]] std::string preview_answer(const Result<ImagePreview>& preview);
[[nodiscard]] Result<ImagePreview> read_preview_answer(std::string_view after_mark);

}  // namespace talix::ruvek::attachments
