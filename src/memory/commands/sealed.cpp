#include "memory/commands/sealed.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "memory/commands/brain_file_commands.h"
#include "memory/hooks/continuity_event.h"
#include "memory/ledger/reads.h"
#include "workspace/journal.h"

namespace talix::memory::commands {
namespace {

constexpr std::string_view CIPHER_REQUIRED = "a sealed record's new revision requires the field cipher";

std::string trimmed(std::string_view text) { return std::string(unicode::trim_whitespace(text)); }

std::optional<std::filesystem::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home);
}

// The record with its content in plaintext, for the journal step: the
// stored record, with a sealed record's fields opened; none when there is
// no record or its seal cannot be opened.
std::optional<types::MemoryRecord> plaintext_copy(MemoryCommandSession& session,
                                                  std::optional<types::MemoryRecord> stored) {
    if (!stored) return std::nullopt;
    if (stored->field_classification != types::MemoryFieldClassification::sensitive) return stored;
    auto fields = session.store.read_sensitive_fields(session.owner, stored->memory_id, *session.cipher);
    if (!fields) return std::nullopt;
    stored->title = std::move(fields->title);
    stored->markdown = std::move(fields->markdown);
    stored->data = std::move(fields->data);
    stored->tags = std::move(fields->tags);
    stored->links = std::move(fields->links);
    stored->project_id = std::move(fields->project_id);
    stored->thread_id = std::move(fields->thread_id);
    stored->correction_of = std::move(fields->correction_of);
    return stored;
}

struct JournalResult {
    std::optional<bool> redacted;
    std::optional<std::string> reason;
};

Result<JournalResult> blank_journal_entry(const types::MemoryRecord& plaintext, std::string_view reason) {
    if (!types::is_session_journal(plaintext.data)) return JournalResult{};
    const auto folder = plaintext.data.find("projectFolder");
    if (folder == plaintext.data.end() || !folder->is_string())
        return JournalResult{false, std::string(types::journal_reason::no_project_folder)};
    const auto home = home_folder();
    if (!home) return JournalResult{false, std::string(types::journal_reason::no_home)};
    const bool blanked =
        TRY(workspace::redact_journal_entry(*home, folder->get_ref<const std::string&>(), plaintext.memory_id,
                                            "[held on the desktop as sensitive: " + std::string(reason) + "]"));
    if (blanked) return JournalResult{true, std::nullopt};
    return JournalResult{false, std::string(types::journal_reason::predates_anchors)};
}

}  // namespace

Result<types::MemorySensitiveMarkOutcome> mark_sensitive_and_clean_up(MemoryCommandSession& session,
                                                                     std::string_view memory_id,
                                                                     std::string_view sealed_by,
                                                                     std::string_view reason) {
    if (memory_id.starts_with(WIKI_MEMORY_ID_PREFIX)) return fail(std::string(WIKI_RECORD_NOT_SEALABLE));
    if (!session.cipher) return fail(std::string(CIPHER_REQUIRED));
    auto stored = TRY(ledger::read_raw(session.store.connection(), memory_id));
    const auto plaintext = plaintext_copy(session, std::move(stored));

    // The read, the new sealed version and its provenance row commit
    // together or not at all.
    auto sealed = TRY(session.store.with_immediate_transaction([&](storage::Connection&) {
        return session.store.mark_sensitive(memory_id, sealed_by, *session.cipher);
    }));
    TALIX_FAILPOINT("memory_sealed.committed");

    // The plaintext record's file sat in the section of a standard record;
    // the sealed record's stub goes elsewhere, so the old file is removed.
    std::optional<types::MemoryRecord> earlier = plaintext;
    if (earlier) earlier->field_classification = types::MemoryFieldClassification::standard;
    auto brain_file = earlier ? rematerialize_brain_file_for_session(session, sealed.record, *earlier)
                              : rematerialize_brain_file_for_session(session, sealed.record);
    JournalResult journal;
    if (plaintext) journal = TRY(blank_journal_entry(*plaintext, reason));
    if (!brain_file) return fail(std::move(brain_file).error());

    return types::MemorySensitiveMarkOutcome{
        .applied = sealed.applied,
        .idempotent = sealed.idempotent,
        .conflict_id = std::move(sealed.conflict_id),
        .record = std::move(sealed.record),
        .receipt = std::move(sealed.receipt),
        .journal_redacted = journal.redacted,
        .journal_redaction_reason = std::move(journal.reason),
    };
}

Result<types::MemorySensitiveMarkOutcome> mark_record_sensitive(MemoryCommandState& state,
                                                               const std::string& memory_id) {
    const std::string id = trimmed(memory_id);
    return state.with_active_session([&](MemoryCommandSession& session) {
        return mark_sensitive_and_clean_up(session, id, "owner", OWNER_SEAL_REASON);
    });
}

Result<types::MemorySensitiveMarkOutcome> mark_record_sensitive_by_agent(MemoryCommandState& state,
                                                                        std::string_view memory_id,
                                                                        std::string_view agent_id) {
    TRY(hooks::validate_continuity_id("agentId", agent_id));
    const std::string id = trimmed(memory_id);
    const std::string sealed_by = "agent:" + std::string(agent_id);
    return state.with_active_session([&](MemoryCommandSession& session) {
        return mark_sensitive_and_clean_up(session, id, sealed_by, AGENT_SEAL_REASON);
    });
}

Result<json::Value> list_sealed_records(MemoryCommandState& state) {
    return state.with_active_session([](MemoryCommandSession& session) { return session.store.sealed_records(); });
}

Result<types::MemorySensitiveFields> read_sensitive_fields(MemoryCommandState& state, const std::string& memory_id) {
    const std::string id = trimmed(memory_id);
    return state.with_active_session([&](MemoryCommandSession& session) -> Result<types::MemorySensitiveFields> {
        if (!session.cipher) return fail(std::string(CIPHER_REQUIRED));
        return session.store.read_sensitive_fields(session.owner, id, *session.cipher);
    });
}

Result<types::MemoryWriteOutcome> unseal_record(MemoryCommandState& state, const std::string& memory_id) {
    const std::string id = trimmed(memory_id);
    return state.with_active_session(
        [&](MemoryCommandSession& session) -> Result<types::MemoryWriteOutcome> { return unseal_in_session(session, id); });
}

Result<types::MemoryWriteOutcome> unseal_in_session(MemoryCommandSession& session, const std::string& id) {
    {
        if (!session.cipher) return fail(std::string(CIPHER_REQUIRED));
        // The standard version and the removal of the provenance row commit
        // together.
        auto sealed = TRY(ledger::read_raw(session.store.connection(), id));
        auto outcome = TRY(session.store.with_immediate_transaction([&](storage::Connection&) {
            return session.store.unseal_sensitive(session.owner, id, *session.cipher);
        }));
        if (sealed) {
            TRY(rematerialize_brain_file_for_session(session, outcome.record, *sealed));
        } else {
            TRY(rematerialize_brain_file_for_session(session, outcome.record));
        }
        return outcome;
    }
}

}  // namespace talix::memory::commands
