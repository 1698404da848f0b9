#include "process/lossy_utf8.h"

namespace talix::process {

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Continuation bytes needed, and the allowed range of the first one
        // (which excludes overlongs, surrogates and values past U+10FFFF).
        int needed = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead == 0xE0) {
            needed = 2, low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            needed = 2;
        } else if (lead == 0xED) {
            needed = 2, high = 0x9F;
        } else if (lead == 0xF0) {
            needed = 3, low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            needed = 3;
        } else if (lead == 0xF4) {
            needed = 3, high = 0x8F;
        } else {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int seen = 0;
        while (seen < needed && j < n) {
            auto c = static_cast<unsigned char>(bytes[j]);
            unsigned char lo = seen == 0 ? low : 0x80;
            unsigned char hi = seen == 0 ? high : 0xBF;
            if (c < lo || c > hi) break;
            ++j;
            ++seen;
        }
        if (seen == needed) {
            out.append(bytes.substr(i, j - i));
        } else {
            out.append(REPLACEMENT);
        }
        i = j;
    }
    return out;
}

}  // namespace talix::process
