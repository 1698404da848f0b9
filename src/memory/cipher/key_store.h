// Field cipher keys in the OS keyring: one 32-byte key per keyring entry,
// stored as base64url text without padding, created on the first load that
// finds none and never rotated, replaced or deleted here. An entry that holds
// text is never overwritten, even when the text is not a valid key: the
// payloads sealed under it would be lost for good.
//
// Any thread may call; every call blocks on the keyring (D-Bus). Lock order:
// creating loads take a process-wide lock of their keyring entry, after any
// lock of the caller and before the credential store's own lock, and hold it
// across the keyring read and write so that two first loads of one entry in
// this process create one key.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "memory/cipher/field_cipher.h"

namespace talix::memory::cipher {

inline constexpr std::string_view MEMORY_FIELD_KEYRING_SERVICE = "TALIX_OS_MEMORY_FIELD_CIPHER";
inline constexpr std::string_view MEMORY_FIELD_ENTRY_PREFIX = "memory-fields-";
inline constexpr std::string_view MEMORY_KEY_ID_NAMESPACE = "key.memory.fields";

// The cipher of the key in (service, account), creating and storing the key
// when the entry does not exist. Inputs are trimmed; key ids are
// "<key_id_namespace>." and 24 hex digits of the key's SHA-256.
[[nodiscard]] Result<std::shared_ptr<Aes256GcmMemoryFieldCipher>> load_or_create_with_keyring(
    std::string_view service, std::string_view account, std::string_view key_id_namespace);

// The account's memory cipher (entry "memory-fields-<trimmed scope>"),
// creating its key on first use.
[[nodiscard]] Result<std::shared_ptr<Aes256GcmMemoryFieldCipher>> load_or_create(std::string_view account_scope);

// The account's memory cipher when its key exists; never writes a key.
[[nodiscard]] Result<std::shared_ptr<Aes256GcmMemoryFieldCipher>> load_existing(std::string_view account_scope);

}  // namespace talix::memory::cipher
