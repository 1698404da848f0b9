// What memory content may exist in plain text: only "standard" records are
// stored as they are; a sensitive record becomes the cipher's request for
// its eight content fields and, once sealed, a placeholder record that keeps
// only the sealed payload's algorithm, key id and ciphertext hash. Pure
// functions; any thread. None touches the database or the keyring.
#pragma once

#include "base/result.h"
#include "memory/cipher/field_cipher.h"
#include "memory/types/record.h"

namespace talix::memory::cipher {

// The title every sealed record shows in place of its own.
inline constexpr std::string_view PROTECTED_MEMORY_TITLE = "Protected memory";

// Success for a "standard" record; "restricted memory must be reviewed and
// explicitly reclassified before use" or "sensitive memory requires the
// authenticated field cipher; plaintext persistence is disabled" otherwise.
// Screens no text.
[[nodiscard]] Result<void> enforce_plaintext_boundary(const types::MemoryRecord& record);

// The sealing request of a sensitive record as it will be stored: the
// canonical text of its eight content fields, bound to its memory id, event
// id and revision. A record that is not sensitive fails with "field cipher
// requests are only valid for sensitive memory".
[[nodiscard]] Result<MemoryFieldCipherRequest> prepare_field_cipher_request(const types::MemoryRecord& record);

// The record with its content fields replaced by the placeholder: title
// "Protected memory", empty body, tags and links, no project, thread or
// correction, and data {algorithm, ciphertextHash, keyId, sealed: true}.
// Every other member, content hash and event id included, stays.
[[nodiscard]] types::MemoryRecord redact_sensitive_record(types::MemoryRecord record,
                                                          const MemorySealedFields& sealed);

}  // namespace talix::memory::cipher
