#include "crypto/random.h"

#include <algorithm>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "crypto/openssl_handles.h"

namespace talix::crypto {
namespace {

// The TLS library tears its shared state down (its locks, the random
// source, the loaded providers) from an exit handler it registers on its
// first use. A thread still drawing random bytes or finishing a request
// while the process exits (a ring past its grace, a worker the exit let go)
// then takes a lock that is gone. Asked here, before anything else in the
// process uses the library, it leaves its state in place at exit; the
// memory goes with the process.
[[gnu::constructor]] void keep_tls_library_at_exit() {
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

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
