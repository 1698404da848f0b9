#include "crypto/random.h"

#include <algorithm>
#include <climits>

#include <openssl/rand.h>

#include "crypto/openssl_handles.h"

namespace talix::crypto {

void fill_random(std::span<std::uint8_t> out) noexcept {
    // RAND_bytes takes an int length: feed large requests in chunks.
    constexpr std::size_t CHUNK = 1u << 20;
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = std::min(CHUNK, out.size() - done);
        if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
            openssl_fatal("the secure random source failed");
        }
        done += n;
    }
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    fill_random(out);
    return out;
}

}  // namespace talix::crypto
