#include "common/token_shape.h"

namespace talix {

namespace {

constexpr std::size_t MIN_JWT_PART = 12;

bool is_url_safe(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

bool looks_like_jwt(std::string_view text) {
    int parts = 1;
    std::size_t part_length = 0;
    for (char c : text) {
        if (c == '.') {
            if (part_length < MIN_JWT_PART || ++parts > 3) return false;
            part_length = 0;
        } else if (is_url_safe(c)) {
            ++part_length;
        } else {
            return false;
        }
    }
    return parts == 3 && part_length >= MIN_JWT_PART;
}

}  // namespace talix
