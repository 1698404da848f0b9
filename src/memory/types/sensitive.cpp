#include "memory/types/sensitive.h"

#include <algorithm>

#include "base/canonical_json.h"

namespace talix::memory::types {

using dispatcher::field;
using dispatcher::Presence;

const dispatcher::RecordTable& record_table(const MemorySensitiveFields*) {
    using S = MemorySensitiveFields;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&S::title>("title", Presence::required),
        field<&S::markdown>("markdown", Presence::required),
        field<&S::data>("data", Presence::defaulted),
        field<&S::tags>("tags", Presence::defaulted),
        field<&S::links>("links", Presence::defaulted),
        field<&S::project_id>("projectId", Presence::optional),
        field<&S::thread_id>("threadId", Presence::optional),
        field<&S::correction_of>("correctionOf", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemorySensitiveFields", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

MemorySensitiveFields sensitive_fields_of(const MemoryRecord& record) {
    return MemorySensitiveFields{
        .title = record.title,
        .markdown = record.markdown,
        .data = record.data,
        .tags = record.tags,
        .links = record.links,
        .project_id = record.project_id,
        .thread_id = record.thread_id,
        .correction_of = record.correction_of,
    };
}

Result<std::string> sensitive_plaintext(const MemorySensitiveFields& fields) {
    return json::canonical_json_unsigned_exponent(dispatcher::to_plain(fields));
}

const dispatcher::RecordTable& record_table(const MemorySensitiveMarkOutcome*) {
    using O = MemorySensitiveMarkOutcome;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&O::applied>("applied", Presence::required),
        field<&O::idempotent>("idempotent", Presence::required),
        field<&O::conflict_id>("conflictId", Presence::optional),
        field<&O::record>("record", Presence::required),
        field<&O::receipt>("receipt", Presence::required),
        field<&O::journal_redacted>("journalRedacted", Presence::optional),
        field<&O::journal_redaction_reason>("journalRedactionReason", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemorySensitiveMarkOutcome", FIELDS,
                                                 dispatcher::UnknownKeys::skip};
    return TABLE;
}

bool is_session_journal(const json::Value& data) {
    if (!data.is_object()) return false;
    const auto type = data.find("type");
    return type != data.end() && type->is_string() && type->get_ref<const std::string&>() == "session_journal";
}

Result<std::string> journal_project_folder(const json::Value& data) {
    const auto refuse = [] { return fail(std::string(journal_reason::no_project_folder)); };
    if (!data.is_object()) return refuse();
    const auto member = data.find("projectFolder");
    if (member == data.end() || !member->is_string()) return refuse();
    const auto& folder = member->get_ref<const std::string&>();
    const bool plain_name =
        !folder.empty() && folder.front() != '.' && std::none_of(folder.begin(), folder.end(), [](char c) {
            return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        });
    if (!plain_name) return refuse();
    return folder;
}

}  // namespace talix::memory::types
