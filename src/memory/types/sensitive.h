// The content of a sensitive record, taken out as one document that the
// memory field cipher seals, and the reply of marking a record sensitive.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/types/record.h"
#include "memory/types/writes.h"

namespace talix::memory::types {

struct MemorySensitiveFields {
    std::string title;
    std::string markdown;
    json::Value data;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::optional<std::string> project_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> correction_of;

    friend bool operator==(const MemorySensitiveFields&, const MemorySensitiveFields&) = default;
};

// Eight keys; unknown keys skipped. The array form needs all eight values:
// data, tags and links have defaults, but the three optional texts after them
// do not, so a shorter array fails at position 5 at the latest.
const dispatcher::RecordTable& record_table(const MemorySensitiveFields*);

[[nodiscard]] MemorySensitiveFields sensitive_fields_of(const MemoryRecord& record);

// The plaintext the cipher seals: the canonical compact text (keys in byte
// order at every depth, so "correctionOf" first and "title" last), equal
// bytes for equal content.
[[nodiscard]] Result<std::string> sensitive_plaintext(const MemorySensitiveFields& fields);

// The reply of marking a record sensitive. Only written.
struct MemorySensitiveMarkOutcome {
    bool applied = false;
    bool idempotent = false;
    std::optional<std::string> conflict_id;
    MemoryRecord record;
    MemoryReceipt receipt;
    std::optional<bool> journal_redacted;  // none when not a session journal
    std::optional<std::string> journal_redaction_reason;

    friend bool operator==(const MemorySensitiveMarkOutcome&, const MemorySensitiveMarkOutcome&) = default;
};

const dispatcher::RecordTable& record_table(const MemorySensitiveMarkOutcome*);

// Why a session journal's entry was not redacted.
namespace journal_reason {
inline constexpr std::string_view no_project_folder = "record has no project folder";
inline constexpr std::string_view no_home = "no home directory available";
inline constexpr std::string_view predates_anchors = "entry predates anchors";
}  // namespace journal_reason

// Whether `data` marks an agent session journal ("type" is the string
// "session_journal").
[[nodiscard]] bool is_session_journal(const json::Value& data);

// The journal's project folder from `data`: "projectFolder" must be one plain
// folder name, since phones, backups and agents write this data and the name
// picks the journal file that gets rewritten. A missing or non-text member,
// or one that is empty, holds "/" or "\", is "..", begins with "." or holds a
// control character, fails with "record has no project folder".
[[nodiscard]] Result<std::string> journal_project_folder(const json::Value& data);

}  // namespace talix::memory::types
