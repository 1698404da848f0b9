#include "ondova/pairing/setup_code.h"

#include "crypto/random.h"

namespace talix::ondova::pairing {

SecretString generate_setup_code() {
    SecretBuffer drawn(12);
    talix::crypto::fill_random(drawn.mutable_bytes());
    SecretBuffer code(14);
    auto out = code.mutable_bytes();
    std::size_t at = 0;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        if (i == 4 || i == 8) out[at++] = '-';
        out[at++] = static_cast<std::uint8_t>(SETUP_CODE_ALPHABET[drawn.reveal()[i] & 0x1F]);
    }
    const auto bytes = code.reveal();
    return SecretString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool valid_setup_code(std::string_view text) {
    if (text.size() != 14) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 4 || i == 9) {
            if (c != '-') return false;
        } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

SetupCodeCache& ondova_setup_code_cache() {
    static SetupCodeCache cache;
    return cache;
}

}  // namespace talix::ondova::pairing
