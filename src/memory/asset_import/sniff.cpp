#include "memory/asset_import/sniff.h"

#include <cstdlib>

namespace talix::memory::asset_import {

namespace {

std::uint32_t byte_at(std::string_view h, std::size_t i) { return static_cast<unsigned char>(h[i]); }
std::uint32_t be16(std::string_view h, std::size_t i) { return byte_at(h, i) << 8 | byte_at(h, i + 1); }
std::uint32_t le16(std::string_view h, std::size_t i) { return byte_at(h, i) | byte_at(h, i + 1) << 8; }
std::uint32_t le24(std::string_view h, std::size_t i) { return le16(h, i) | byte_at(h, i + 2) << 16; }
std::uint32_t be32(std::string_view h, std::size_t i) { return be16(h, i) << 16 | be16(h, i + 2); }
std::uint64_t abs_le32(std::string_view h, std::size_t i) {
    const auto value = static_cast<std::int32_t>(le16(h, i) | le16(h, i + 2) << 16);
    return static_cast<std::uint64_t>(std::llabs(static_cast<long long>(value)));
}

std::optional<Dimensions> png(std::string_view h) {
    if (h.size() < 24 || h.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || h.substr(12, 4) != "IHDR") {
        return std::nullopt;
    }
    return Dimensions{be32(h, 16), be32(h, 20)};
}

std::optional<Dimensions> gif(std::string_view h) {
    if (h.size() < 10 || (h.substr(0, 6) != "GIF89a" && h.substr(0, 6) != "GIF87a")) return std::nullopt;
    return Dimensions{le16(h, 6), le16(h, 8)};
}

std::optional<Dimensions> bmp(std::string_view h) {
    if (h.size() < 26 || h.substr(0, 2) != "BM") return std::nullopt;
    return Dimensions{abs_le32(h, 18), abs_le32(h, 22)};
}

bool is_start_of_frame(std::uint32_t m) {
    return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
           (m >= 0xCD && m <= 0xCF);
}

std::optional<Dimensions> jpeg(std::string_view h) {
    if (h.size() < 12 || byte_at(h, 0) != 0xFF || byte_at(h, 1) != 0xD8) return std::nullopt;
    std::size_t i = 2;
    for (;;) {
        std::size_t next = i + 1;
        if (byte_at(h, i) == 0xFF) {
            if (i + 1 >= h.size()) return std::nullopt;
            const std::uint32_t m = byte_at(h, i + 1);
            if (m == 0xFF || (m >= 0xD0 && m <= 0xD9) || m == 0x01) {
                next = i + 2;
            } else {
                if (h.size() - i < 4) return std::nullopt;
                if (is_start_of_frame(m)) {
                    if (h.size() < i + 9) return std::nullopt;
                    return Dimensions{be16(h, i + 7), be16(h, i + 5)};
                }
                std::uint32_t length = be16(h, i + 2);
                if (length < 3) length = 2;
                next = i + 2 + length;
            }
        }
        // Every position reached leaves room for a frame header.
        if (next + 9 > h.size()) return std::nullopt;
        i = next;
    }
}

std::optional<Dimensions> webp(std::string_view h) {
    if (h.size() < 16 || h.substr(0, 4) != "RIFF" || h.substr(8, 4) != "WEBP" || h.substr(12, 3) != "VP8") {
        return std::nullopt;
    }
    const char variant = h[15];
    if (variant == 'X') {
        if (h.size() < 30) return std::nullopt;
        return Dimensions{1ULL + le24(h, 24), 1ULL + le24(h, 27)};
    }
    if (variant == ' ') {
        if (h.size() < 30 || h.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
        return Dimensions{le16(h, 26) & 0x3FFFu, le16(h, 28) & 0x3FFFu};
    }
    return std::nullopt;  // lossless: the size sits in a bit-packed header
}

}  // namespace

std::optional<Dimensions> sniff_dimensions(std::string_view media_type, std::string_view header) {
    if (media_type == "image/png") return png(header);
    if (media_type == "image/gif") return gif(header);
    if (media_type == "image/bmp") return bmp(header);
    if (media_type == "image/jpeg") return jpeg(header);
    if (media_type == "image/webp") return webp(header);
    return std::nullopt;
}

}  // namespace talix::memory::asset_import
