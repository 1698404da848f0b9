// Random (version 4) UUIDs from the secure random source, in the hyphenated
// and compact lower-case text forms. Pure functions; any thread. A failing
// random source ends the process (see crypto/random.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace talix::crypto {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh version-4 UUID: 122 random bits, the version nibble 4 and the
    // RFC 4122 variant bits 10.
    static Uuid random_v4();

    // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" (36 lower-case characters).
    std::string hyphenated() const;
    // The same 32 lower-case hex digits without hyphens.
    std::string compact() const;
};

}  // namespace talix::crypto
