#include "ruvek/attachments/image_preview.h"

#include <algorithm>
#include <charconv>

#include "ruvek/attachments/attachment.h"
#include "ruvek/attachments/reader_child.h"
#include "ruvek/attachments/sniff.h"

namespace talix::ruvek::attachments {
namespace {

constexpr std::string_view PREVIEW_MARK = "preview\n";
constexpr std::string_view NO_PREVIEW = "The picture cannot be shown";

// Read by threads that may outlive static destruction.
process::HelperProgram& preview_helper() {
    static auto* helper = new process::HelperProgram("talix-image-preview");
    return *helper;
}

bool read_side(std::string_view text, std::uint32_t& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out > 0;
}

}  // namespace

void set_image_preview_program(std::filesystem::path program) { preview_helper().set(std::move(program)); }

std::string preview_answer(const Result<ImagePreview>& preview) {
    if (!preview) return "error\n" + preview.error();
    return std::string(PREVIEW_MARK) + std::to_string(preview->width) + " " + std::to_string(preview->height) + "\n" +
           preview->png;
}

Result<ImagePreview> read_preview_answer(std::string_view answer) {  // what follows the mark
    const std::size_t line = answer.find('\n');
    const std::size_t space = answer.find(' ');
    if (line == std::string_view::npos || space == std::string_view::npos || space > line)
        return fail(std::string(NO_PREVIEW));
    ImagePreview out;
    if (!read_side(answer.substr(0, space), out.width) ||
        !read_side(answer.substr(space + 1, line - space - 1), out.height))
        return fail(std::string(NO_PREVIEW));
    out.png = std::string(answer.substr(line + 1));
    // What is handed on is a PNG of the size it says.
    const auto header = read_image_header(out.png);
    if (!header || header->media_type != "image/png" || header->width != out.width || header->height != out.height)
        return fail(std::string(NO_PREVIEW));
    return out;
}

Result<ImagePreview> image_preview_in_child(std::string_view image, std::uint32_t max_side,
                                            std::chrono::milliseconds time_limit) {
    const std::uint32_t side = std::clamp(max_side, PREVIEW_SIDE_MIN, PREVIEW_SIDE_MAX);
    // An RGBA PNG of the largest preview, stored raw, and its chunks.
    const std::size_t limit = static_cast<std::size_t>(side) * side * 4 + side * 8 + 4096;
    const std::string answer = TRY(run_reader_child(ReaderCall{.program = &preview_helper(),
                                                               .arguments = {std::to_string(side)},
                                                               .mark = PREVIEW_MARK,
                                                               .result_limit = limit,
                                                               .time_limit = time_limit,
                                                               .too_slow = "The picture takes too long to show",
                                                               .unreadable = NO_PREVIEW},
                                                    image));
    ImagePreview preview = TRY(read_preview_answer(answer));
    if (preview.width > side || preview.height > side) return fail(std::string(NO_PREVIEW));
    return preview;
}

}  // namespace talix::ruvek::attachments
