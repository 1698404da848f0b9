// The error sentences of the continuity at-rest layer and diagnostic_code,
// which recovers a sentence's code. Every sentence is a fixed code, ": " and a
// fixed explanation; none carries key material, a keyring account, plaintext,
// a stored value or an underlying library error. Constants and a pure
// function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace talix::ondova::crypto {

inline constexpr std::string_view KEYRING_UNAVAILABLE =
    "continuity_crypto.keyring_unavailable: OS keyring access failed; protected fields remain locked and no "
    "data was modified";
// The same code when the keyring answered that it is locked (its unlock
// prompt dismissed or not answered): callers that branch on the code treat
// it as KEYRING_UNAVAILABLE; the words say the one thing to do.
inline constexpr std::string_view KEYRING_LOCKED =
    "continuity_crypto.keyring_unavailable: the OS keyring is locked; protected fields remain locked and no data "
    "was modified; unlock the keyring when the desktop asks, then try again";
inline constexpr std::string_view STORAGE_UNAVAILABLE =
    "continuity_crypto.storage_unavailable: protected field storage is unavailable; no secret values are included";
inline constexpr std::string_view KEY_MISSING =
    "continuity_crypto.key_missing: the referenced data key is missing; restore the matching OS keyring entry "
    "before repair";
inline constexpr std::string_view AUTHENTICATION_FAILED =
    "continuity_crypto.authentication_failed: ciphertext authentication failed; the protected value was not "
    "returned";
inline constexpr std::string_view VERIFICATION_FAILED =
    "continuity_crypto.verification_failed: protected storage verification failed; protected data remains locked "
    "and no secret values are included";

// What an area that writes to the phone link answers in place of
// KEY_MISSING or KEYRING_UNAVAILABLE: the one action, in words.
inline constexpr std::string_view PHONE_LINK_KEY_LOCKED =
    "The phone link is locked: TALIX OS could not load its data key from the OS keyring. Unlock the keyring, or "
    "restore its TALIX OS continuity entry, then restart TALIX OS.";

// The text before the first ':' of an error sentence (possibly empty);
// "continuity_crypto.storage_unavailable" when the sentence has no ':'.
std::string diagnostic_code(std::string_view sentence);

}  // namespace talix::ondova::crypto
