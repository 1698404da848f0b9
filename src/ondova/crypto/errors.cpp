#include "ondova/crypto/errors.h"

namespace talix::ondova::crypto {

std::string diagnostic_code(std::string_view sentence) {
    const auto colon = sentence.find(':');
    if (colon == std::string_view::npos) return "continuity_crypto.storage_unavailable";
    return std::string(sentence.substr(0, colon));
}

}  // namespace talix::ondova::crypto
