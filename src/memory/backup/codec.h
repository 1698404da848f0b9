// The byte form of the portable backup and its reading side: the strict
// decoder of a file's text (repeated members refused in the records, kept
// last-wins inside payloads), the single validation gate every envelope
// passes on import, merge and export, and the encoder (the base pretty
// writer: two spaces, [] and {}, payload members in byte order, no final
// line feed). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/backup/format.h"

namespace talix::memory::backup {

// The validated envelope of a file's whole text, or the fixed sentence: the
// empty-file sentence for blank text, the invalid-JSON sentence for any
// reading failure (the parser's own message is dropped), else the
// validation's sentence.
[[nodiscard]] Result<PortableBackupEnvelope> decode_portable_backup(std::string_view text);

// The first failing validity rule's sentence, in the fixed order.
[[nodiscard]] Result<void> validate_portable_backup(const PortableBackupEnvelope& envelope);

// The document's bytes after validation; the validation's sentence or the
// writer's message otherwise.
[[nodiscard]] Result<std::string> encode_portable_backup(const PortableBackupEnvelope& envelope);

}  // namespace talix::memory::backup
