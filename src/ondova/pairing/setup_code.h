// Setup codes of pairing bootstraps and the process-wide cache that keeps
// the clear code of the one bootstrap the desktop can still show. A code is
// wiped from memory whenever it leaves the cache. Any thread.
//
// Lock order: the cache lock is a leaf. It is taken only after database
// work (never inside a transaction) and held only for the map change.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/secret.h"

namespace talix::ondova::pairing {

inline constexpr std::string_view SETUP_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view SETUP_CODE_CACHE_UNAVAILABLE =
    "pairing_repair_required: setup-code cache is unavailable";

// Twelve symbols of the alphabet, one per secure random byte (its low five
// bits), in three groups of four joined by "-".
[[nodiscard]] SecretString generate_setup_code();

// 14 bytes, "-" at 4 and 9, every other byte an ASCII upper-case letter or
// digit (any of them, not only the generator's alphabet).
[[nodiscard]] bool valid_setup_code(std::string_view text);

// Bootstrap id to clear setup code. SecretString wipes a code when it is
// replaced, erased or the map is cleared.
using SetupCodeMap = std::map<std::string, SecretString, std::less<>>;
using SetupCodeCache = Poisonable<SetupCodeMap>;

// ONDOVA_SETUP_CODE_CACHE, created empty on first use.
[[nodiscard]] SetupCodeCache& ondova_setup_code_cache();

}  // namespace talix::ondova::pairing
