#include "memory/commands/continuity.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "memory/backup/export.h"
#include "memory/backup/merge.h"
#include "memory/node/imported.h"

namespace talix::memory::commands {

Result<hooks::SignedMemoryContinuityEnvelope> sign_continuity_event_for_session(
    MemoryCommandSession& session, std::string_view event_id, const hooks::MemoryContinuitySigningContext& context,
    std::string_view key_id, crypto::ByteView signing_key) {
    const auto found = TRY(session.store.continuity_event(event_id));
    if (!found) return fail(std::string(CONTINUITY_EVENT_UNAVAILABLE));
    TRY(hooks::validate_signing_context_ownership(context, session.account_ref, found->source_device_id));
    auto request = TRY(hooks::prepare_signing_request(*found, context));
    return std::move(request).sign_with_ed25519(key_id, signing_key);
}

Result<types::MemoryWriteOutcome> import_continuity_record_for_session(MemoryCommandSession& session,
                                                                       types::MemoryRecord record) {
    record = TRY(node::normalize_imported_profile_fact(std::move(record)));
    if (!record.provenance.source_id || *record.provenance.source_id != session.account_ref)
        return fail(std::string(CONTINUITY_OWNER_MISMATCH));
    // A device's event carries its own revision and clock; the ledger orders
    // it against the stored one, so no expected revision is passed.
    auto outcome =
        TRY(session.store.write_preserving_classification(std::move(record), std::nullopt, session.cipher.get()));
    // A received profile fact is filed in the graph as well; the write above
    // stays committed if this fails, and a repeat completes it.
    TRY(session.store.materialize_imported_profile_fact(outcome.record));
    return outcome;
}

Result<std::vector<hooks::MemoryContinuityEvent>> read_memory_continuity_events(MemoryCommandState& state) {
    return state.with_active_session(
        [](MemoryCommandSession& session) { return session.store.continuity_events(); });
}

Result<hooks::SignedMemoryContinuityEnvelope> sign_continuity_event(
    MemoryCommandState& state, std::string_view event_id, const hooks::MemoryContinuitySigningContext& context,
    std::string_view key_id, crypto::ByteView signing_key) {
    return state.with_active_session([&](MemoryCommandSession& session) {
        return sign_continuity_event_for_session(session, event_id, context, key_id, signing_key);
    });
}

Result<backup::PortableBackupExportResult> export_memory_node_backup(MemoryCommandState& state,
                                                                    const std::string& path,
                                                                    const std::string& app_version) {
    if (path.empty()) return fail(std::string(BACKUP_DESTINATION_REQUIRED));
    // Only the reading needs the session; the write and sync of the file,
    // which may sit on a slow disk, run without it, and the session is taken
    // again only to see that the account is still the one read before the
    // file is renamed into place.
    std::string account_ref;
    const auto encoded = TRY(state.with_active_session([&](MemoryCommandSession& session) {
        account_ref = session.account_ref;
        const auto exported_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        return backup::encode_portable_backup_for_export(session.store, app_version,
                                                         static_cast<std::int64_t>(exported_at));
    }));
    return backup::write_portable_backup_file(path, encoded, [&]() -> Result<void> {
        return state.with_active_session([&](MemoryCommandSession& session) -> Result<void> {
            if (session.account_ref != account_ref) return fail(std::string(BACKUP_ACCOUNT_CHANGED));
            return {};
        });
    });
}

Result<backup::PortableBackupImportSummary> import_memory_node_backup(MemoryCommandState& state,
                                                                     const std::string& path) {
    if (path.empty()) return fail(std::string(BACKUP_FILE_REQUIRED));
    // The reader checks the size again on the file it opens; this check only
    // keeps an oversized file from waiting for the locks.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size > backup::MAX_BACKUP_FILE_BYTES) return fail(std::string(BACKUP_TOO_LARGE));
    return state.with_active_session([&](MemoryCommandSession& session) {
        const backup::PortableBackupImportPrincipal principal{.account_ref = session.account_ref,
                                                              .device_id = session.owner.device_id,
                                                              .runtime_id = session.owner.runtime_id,
                                                              .agent_id = session.owner.agent_id};
        return backup::import_portable_backup_file(session.store, path, principal, session.cipher.get());
    });
}

}  // namespace talix::memory::commands
