#include "crypto/uuid.h"

#include "crypto/random.h"
#include "crypto/sha256.h"

namespace talix::crypto {

Uuid Uuid::random_v4() {
    Uuid id;
    fill_random(id.bytes);
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

std::string Uuid::compact() const { return hex_lower(ByteView(bytes)); }

std::string Uuid::hyphenated() const {
    const std::string hex = compact();
    std::string out;
    out.reserve(36);
    out.append(hex, 0, 8).append(1, '-');
    out.append(hex, 8, 4).append(1, '-');
    out.append(hex, 12, 4).append(1, '-');
    out.append(hex, 16, 4).append(1, '-');
    out.append(hex, 20, 12);
    return out;
}

}  // namespace talix::crypto
