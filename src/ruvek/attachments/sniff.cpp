#include "ruvek/attachments/sniff.h"

#include <zlib.h>

#include <array>
#include <vector>

#include "base/unicode.h"
#include "memory/asset_import/sniff.h"
#include "ruvek/attachments/text_decode.h"

namespace talix::ruvek::attachments {
namespace {

constexpr std::uint32_t SIDE_LIMIT = 16384;
// Pixels of a GIF frame this reader decodes (one byte each while decoding).
constexpr std::uint64_t GIF_PIXEL_LIMIT = 16ull * 1024 * 1024;

bool has_prefix(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

std::uint32_t byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
std::uint32_t le16(std::string_view b, std::size_t at) { return byte_at(b, at) | byte_at(b, at + 1) << 8; }

Result<ImageHeader> sized(std::string media_type, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return fail("The image has no pixels");
    if (width > SIDE_LIMIT || height > SIDE_LIMIT) return fail("The image is larger than 16384 pixels a side");
    return ImageHeader{.media_type = std::move(media_type), .width = width, .height = height};
}

// The GIF's layout up to its first frame.
struct GifFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool interlaced = false;
    std::string_view palette;  // 3 bytes an entry
    int transparent = -1;
    std::uint32_t min_code_size = 0;
    std::size_t data_at = 0;  // the first sub-block of the compressed data
};

constexpr std::string_view GIF_DAMAGED = "The GIF image is damaged";

// Skips the sub-blocks starting at `at`, up to and past their terminator.
Result<std::size_t> skip_sub_blocks(std::string_view b, std::size_t at) {
    while (true) {
        if (at >= b.size()) return fail(std::string(GIF_DAMAGED));
        const std::size_t length = byte_at(b, at);
        ++at;
        if (length == 0) return at;
        at += length;
    }
}

Result<GifFrame> gif_frame(std::string_view b) {
    if (b.size() < 13) return fail(std::string(GIF_DAMAGED));
    GifFrame frame;
    const std::uint32_t flags = byte_at(b, 10);
    std::size_t at = 13;
    if (flags & 0x80) {
        const std::size_t entries = std::size_t{2} << (flags & 7);
        if (at + 3 * entries > b.size()) return fail(std::string(GIF_DAMAGED));
        frame.palette = b.substr(at, 3 * entries);
        at += 3 * entries;
    }
    while (at < b.size()) {
        const std::uint32_t introducer = byte_at(b, at);
        if (introducer == 0x3B) break;
        if (introducer == 0x21) {
            if (at + 2 > b.size()) return fail(std::string(GIF_DAMAGED));
            // The graphic control extension says which entry is transparent.
            if (byte_at(b, at + 1) == 0xF9 && at + 7 < b.size() && byte_at(b, at + 2) == 4 &&
                (byte_at(b, at + 3) & 1))
                frame.transparent = static_cast<int>(byte_at(b, at + 6));
            at = TRY(skip_sub_blocks(b, at + 2));
            continue;
        }
        if (introducer != 0x2C || at + 10 > b.size()) return fail(std::string(GIF_DAMAGED));
        frame.width = le16(b, at + 5);
        frame.height = le16(b, at + 7);
        const std::uint32_t local = byte_at(b, at + 9);
        frame.interlaced = (local & 0x40) != 0;
        at += 10;
        if (local & 0x80) {
            const std::size_t entries = std::size_t{2} << (local & 7);
            if (at + 3 * entries > b.size()) return fail(std::string(GIF_DAMAGED));
            frame.palette = b.substr(at, 3 * entries);
            at += 3 * entries;
        }
        if (at + 1 >= b.size()) return fail(std::string(GIF_DAMAGED));
        frame.min_code_size = byte_at(b, at);
        if (frame.min_code_size < 2 || frame.min_code_size > 8) return fail(std::string(GIF_DAMAGED));
        frame.data_at = at + 1;
        if (frame.palette.empty()) return fail("The GIF image has no colours");
        return frame;
    }
    return fail("The GIF image has no frame");
}

// The LZW codes of a GIF frame, read across its sub-blocks, decoded into
// colour indexes.
Result<std::vector<std::uint8_t>> gif_indexes(std::string_view b, const GifFrame& frame) {
    const std::size_t pixels = static_cast<std::size_t>(frame.width) * frame.height;
    std::vector<std::uint8_t> out;
    out.reserve(pixels);
    const std::uint32_t clear = 1u << frame.min_code_size;
    const std::uint32_t end = clear + 1;
    std::array<std::uint16_t, 4096> prefix{};
    std::array<std::uint8_t, 4096> suffix{};
    std::array<std::uint8_t, 4096> first{};
    for (std::uint32_t i = 0; i < clear; ++i) {
        suffix[i] = static_cast<std::uint8_t>(i);
        first[i] = static_cast<std::uint8_t>(i);
    }
    std::uint32_t code_size = frame.min_code_size + 1;
    std::uint32_t next = end + 1;
    int previous = -1;
    std::uint32_t bits = 0;
    std::uint32_t held = 0;
    std::size_t at = frame.data_at;
    std::size_t block_left = 0;
    std::vector<std::uint8_t> stack;
    stack.reserve(4096);
    while (out.size() < pixels) {
        while (held < code_size) {
            if (block_left == 0) {
                if (at >= b.size()) return fail(std::string(GIF_DAMAGED));
                block_left = byte_at(b, at++);
                if (block_left == 0) {
                    // Data ended early: what was decoded stands, the rest
                    // is the first colour, as viewers show it.
                    out.resize(pixels, 0);
                    return out;
                }
            }
            if (at >= b.size()) return fail(std::string(GIF_DAMAGED));
            bits |= byte_at(b, at++) << held;
            held += 8;
            --block_left;
        }
        const std::uint32_t code = bits & ((1u << code_size) - 1);
        bits >>= code_size;
        held -= code_size;
        if (code == clear) {
            code_size = frame.min_code_size + 1;
            next = end + 1;
            previous = -1;
            continue;
        }
        if (code == end) break;
        std::uint32_t walk = code;
        if (previous < 0) {
            if (code >= clear) return fail(std::string(GIF_DAMAGED));
            out.push_back(static_cast<std::uint8_t>(code));
            previous = static_cast<int>(code);
            continue;
        }
        stack.clear();
        if (code > next || (code == next && next >= 4096)) return fail(std::string(GIF_DAMAGED));
        if (code == next) {
            stack.push_back(first[previous]);
            walk = static_cast<std::uint32_t>(previous);
        }
        while (walk >= clear) {
            stack.push_back(suffix[walk]);
            walk = prefix[walk];
        }
        stack.push_back(static_cast<std::uint8_t>(walk));
        if (next < 4096) {
            prefix[next] = static_cast<std::uint16_t>(previous);
            suffix[next] = static_cast<std::uint8_t>(walk);
            first[next] = first[previous];
            ++next;
            if (next == (1u << code_size) && code_size < 12) ++code_size;
        }
        for (auto it = stack.rbegin(); it != stack.rend() && out.size() < pixels; ++it) out.push_back(*it);
        previous = static_cast<int>(code);
    }
    out.resize(pixels, 0);
    return out;
}

void append_be32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void append_chunk(std::string& out, std::string_view type, std::string_view data) {
    append_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type);
    out.append(data);
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    append_be32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

Sniffed sniff(std::string_view bytes) {
    if (has_prefix(bytes, "\x89PNG\r\n\x1a\n")) return Sniffed::png;
    if (has_prefix(bytes, "\xFF\xD8\xFF")) return Sniffed::jpeg;
    if (bytes.size() >= 12 && has_prefix(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return Sniffed::webp;
    if (has_prefix(bytes, "GIF87a") || has_prefix(bytes, "GIF89a")) return Sniffed::gif;
    if (has_prefix(bytes, "%PDF-")) return Sniffed::pdf;
    return decode_text(bytes) ? Sniffed::text : Sniffed::binary;
}

Result<ImageHeader> read_image_header(std::string_view bytes) {
    std::string media_type;
    switch (sniff(bytes)) {
    case Sniffed::png: {
        // The header's own checksum: a damaged file never reaches a provider.
        if (bytes.size() < 33 || bytes.substr(12, 4) != "IHDR") return fail("The image is damaged");
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
        const std::uint32_t stored = byte_at(bytes, 29) << 24 | byte_at(bytes, 30) << 16 | byte_at(bytes, 31) << 8 |
                                     byte_at(bytes, 32);
        if (static_cast<std::uint32_t>(crc) != stored) return fail("The image is damaged");
        media_type = "image/png";
        break;
    }
    case Sniffed::jpeg: media_type = "image/jpeg"; break;
    case Sniffed::webp: media_type = "image/webp"; break;
    case Sniffed::gif: {
        // The frame that is kept, not the screen it was drawn on.
        const GifFrame frame = TRY(gif_frame(bytes));
        return sized("image/gif", frame.width, frame.height);
    }
    default: return fail("The file is not a PNG, JPEG, WebP or GIF image");
    }
    const auto dimensions =
        memory::asset_import::sniff_dimensions(media_type, bytes.substr(0, memory::asset_import::SNIFF_HEADER_BYTES));
    if (!dimensions || dimensions->width > SIDE_LIMIT || dimensions->height > SIDE_LIMIT)
        return fail(dimensions ? "The image is larger than 16384 pixels a side" : "The image is damaged");
    return sized(std::move(media_type), static_cast<std::uint32_t>(dimensions->width),
                 static_cast<std::uint32_t>(dimensions->height));
}

Result<std::string> gif_first_frame_png(std::string_view bytes) {
    const GifFrame frame = TRY(gif_frame(bytes));
    TRY(sized("image/gif", frame.width, frame.height));
    if (static_cast<std::uint64_t>(frame.width) * frame.height > GIF_PIXEL_LIMIT)
        return fail("The GIF image is larger than 16 million pixels");
    const std::vector<std::uint8_t> indexes = TRY(gif_indexes(bytes, frame));
    const std::size_t entries = frame.palette.size() / 3;
    // Rows in picture order, each behind filter byte 0; an interlaced frame
    // stores rows 0, 8, ... then 4, 12, ... then 2, 6, ... then 1, 3, ....
    std::vector<std::uint32_t> row_of(frame.height);
    if (frame.interlaced) {
        std::uint32_t stored = 0;
        constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> passes{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
        for (const auto& [start, step] : passes)
            for (std::uint32_t y = start; y < frame.height; y += step) row_of[y] = stored++;
    } else {
        for (std::uint32_t y = 0; y < frame.height; ++y) row_of[y] = y;
    }
    std::string raw;
    raw.reserve((static_cast<std::size_t>(frame.width) + 1) * frame.height);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        raw.push_back('\0');
        const std::size_t from = static_cast<std::size_t>(row_of[y]) * frame.width;
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            const std::uint8_t index = indexes[from + x];
            raw.push_back(static_cast<char>(index < entries ? index : 0));
        }
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_SPEED) != Z_OK)
        return fail("Unable to convert the GIF image");
    packed.resize(packed_size);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    append_be32(header, frame.width);
    append_be32(header, frame.height);
    header.append("\x08\x03\x00\x00\x00", 5);  // 8-bit palette, no interlace
    append_chunk(png, "IHDR", header);
    append_chunk(png, "PLTE", frame.palette.substr(0, std::min<std::size_t>(entries, 256) * 3));
    if (frame.transparent >= 0 && static_cast<std::size_t>(frame.transparent) < entries) {
        std::string alpha(static_cast<std::size_t>(frame.transparent) + 1, '\xFF');
        alpha.back() = '\0';
        append_chunk(png, "tRNS", alpha);
    }
    append_chunk(png, "IDAT", packed);
    append_chunk(png, "IEND", {});
    return png;
}

}  // namespace talix::ruvek::attachments
