// What a file's bytes are, decided from the bytes: the image formats by
// their headers (with the picture's size read from them), PDF by its
// signature, text by decoding as text (UTF-8, UTF-16 with its mark, Latin-1).
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::ruvek::attachments {

enum class Sniffed { png, jpeg, webp, gif, pdf, text, binary };

// The kind the first bytes announce; text when the whole decodes as text
// (text_decode.h); binary otherwise.
[[nodiscard]] Sniffed sniff(std::string_view bytes);

struct ImageHeader {
    std::string media_type;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Reads the header of a PNG, JPEG, WebP or GIF (its first frame's
// dimensions): a truncated or inconsistent header, or a picture of zero or
// more than 16384 pixels a side, is refused.
[[nodiscard]] Result<ImageHeader> read_image_header(std::string_view bytes);

// The first frame of a GIF, decoded and written as a PNG (RGBA). Refuses a
// GIF whose blocks or compressed data are broken.
[[nodiscard]] Result<std::string> gif_first_frame_png(std::string_view bytes);

// The text of every page of a PDF, pages apart by a blank line (`joined`)
// or each page after a form feed, blank pages kept (`marked`, for a reader
// that needs to know the page of each part); refused when the document
// cannot be read, is locked, or holds more than limit bytes of text.
enum class PdfPages { joined, marked };
[[nodiscard]] Result<std::string> pdf_text(std::string_view bytes, std::size_t limit,
                                           PdfPages pages = PdfPages::joined);

}  // namespace talix::ruvek::attachments
