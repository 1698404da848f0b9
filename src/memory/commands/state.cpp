#include "memory/commands/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "account_transfer/snapshot.h"
#include "account_transfer/state_folder.h"
#include "account_transfer/tables.h"
#include "memory/cipher/key_store.h"
#include "memory/legacy_claim/claim.h"
#include "memory/ledger/normalize.h"
#include "memory/node/times.h"
#include "memory/projection/note_rescreen.h"
#include "memory/projection/projection.h"
#include "base/files.h"
#include "storage/commit_hold.h"
#include "workspace/workspace_root.h"
#include "storage/sqlite.h"

namespace talix::memory::commands {

namespace {

types::MemoryAuthenticatedPrincipal owner_principal(std::string principal_id, const std::string& device_id,
                                                    const std::string& runtime_id) {
    return types::MemoryAuthenticatedPrincipal{.principal_id = std::move(principal_id),
                                               .device_id = device_id,
                                               .runtime_id = runtime_id,
                                               .agent_id = std::string(types::CANONICAL_AGENT_ID),
                                               .is_agent = false};
}

Result<std::shared_ptr<cipher::MemoryFieldCipher>> keyring_field_cipher(std::string_view account_ref) {
    auto loaded = TRY(cipher::load_or_create(account_ref));
    return std::shared_ptr<cipher::MemoryFieldCipher>(std::move(loaded));
}

std::string errno_text(int error) { return std::system_category().message(error); }

}  // namespace

std::string now() { return node::format_utc_millis(std::chrono::system_clock::now()); }

Result<void> create_private_directory(const std::filesystem::path& path) {
    // Missing parents are made 0700 too: they lie in the workspace.
    if (path.has_parent_path()) {
        std::filesystem::path at;
        for (const auto& part : path.parent_path()) {
            at /= part;
            if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
        }
    }
    // The folder itself is created 0700, so it is never open to others,
    // not even between its creation and the chmod below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail(errno_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail(errno_text(ENOTDIR));
    if (::chmod(path.c_str(), 0700) != 0) return fail(errno_text(errno));
    return {};
}

// ---- the slot's guard ----

MemoryCommandState::SlotAccess::SlotAccess(Poisonable<Slot>::Locked locked,
                                           std::atomic<std::thread::id>* holder) noexcept
    : m_locked(std::move(locked)), m_holder(holder) {
    m_holder->store(std::this_thread::get_id(), std::memory_order_relaxed);
}

MemoryCommandState::SlotAccess::SlotAccess(SlotAccess&& other) noexcept
    : m_locked(std::move(other.m_locked)), m_holder(std::exchange(other.m_holder, nullptr)) {}

MemoryCommandState::SlotAccess::~SlotAccess() {
    // Before the lock is released (the member is destroyed after this body).
    if (m_holder) m_holder->store(std::thread::id(), std::memory_order_relaxed);
}

void MemoryCommandState::abort_if_reentrant() const {
    if (m_slot_holder.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        std::fputs("talix: the memory session lock was taken again by the thread that holds it; an operation "
                   "running under it called back into the memory command state\n",
                   stderr);
        std::abort();
    }
}

Result<MemoryCommandState::SlotAccess> MemoryCommandState::lock_slot() {
    abort_if_reentrant();
    auto locked = m_slot.lock(SESSION_LOCK_POISONED);
    if (!locked) return fail(std::move(locked).error());
    return SlotAccess(std::move(*locked), &m_slot_holder);
}

Result<std::optional<PoisonableMutex::Guard>> MemoryCommandState::lock_transition() {
    // Checked before the transition lock is waited for: a thread under the
    // session lock that asked for it would otherwise wait on itself there.
    abort_if_reentrant();
    if (m_transition_lock == nullptr) return std::optional<PoisonableMutex::Guard>();
    auto guard = m_transition_lock->lock(TRANSITION_LOCK_POISONED);
    if (!guard) return fail(std::move(guard).error());
    return std::optional<PoisonableMutex::Guard>(std::move(*guard));
}

// ---- construction ----

Result<std::shared_ptr<MemoryCommandState>> MemoryCommandState::production(MemoryStateConfig config) {
    TRY(ledger::validate_bound_principal(
        owner_principal(std::string(BOOTSTRAP_PRINCIPAL_ID), config.device_id, config.runtime_id)));
    TRY(create_private_directory(config.memory_root));
    std::shared_ptr<MemoryCommandState> state(new MemoryCommandState());
    state->m_device_id = std::move(config.device_id);
    state->m_runtime_id = std::move(config.runtime_id);
    state->m_memory_root = std::move(config.memory_root);
    state->m_legacy_database_path = std::move(config.database_path);
    state->m_session_validator = std::move(config.session_validator);
    if (!state->m_session_validator) state->m_session_validator = [](std::string_view) -> Result<void> { return {}; };
    state->m_field_cipher_source =
        config.field_cipher_source ? std::move(config.field_cipher_source) : FieldCipherSource(keyring_field_cipher);
    state->m_transition_lock = config.transition_lock;
    return state;
}

Result<std::shared_ptr<MemoryCommandState>> MemoryCommandState::make(ledger::MemoryStore store,
                                                                      types::MemoryAuthenticatedPrincipal owner,
                                                                      std::shared_ptr<cipher::MemoryFieldCipher> cipher) {
    if (owner.is_agent) return fail(std::string(OWNER_PRINCIPAL_REQUIRED));
    TRY(ledger::validate_bound_principal(owner));
    types::MemoryAuthenticatedPrincipal agent{.principal_id = std::string(AGENT_PRINCIPAL_ID),
                                              .device_id = owner.device_id,
                                              .runtime_id = owner.runtime_id,
                                              .agent_id = std::string(types::CANONICAL_AGENT_ID),
                                              .is_agent = true};
    TRY(ledger::validate_bound_principal(agent));
    std::shared_ptr<MemoryCommandState> state(new MemoryCommandState());
    state->m_device_id = owner.device_id;
    state->m_runtime_id = owner.runtime_id;
    state->m_session_validator = [](std::string_view) -> Result<void> { return {}; };
    state->m_field_cipher_source = [](std::string_view) -> Result<std::shared_ptr<cipher::MemoryFieldCipher>> {
        return fail(std::string(INJECTED_STATE));
    };
    std::string account_ref = owner.principal_id;
    state->m_slot.lock_ignoring_poison()->session.emplace(MemoryCommandSession{.account_ref = std::move(account_ref),
                                                                               .owner = std::move(owner),
                                                                               .agent = std::move(agent),
                                                                               .store = std::move(store),
                                                                               .cipher = std::move(cipher)});
    return state;
}

void MemoryCommandState::with_artifact_workspace_root(const std::filesystem::path& root) {
    m_artifact_workspace_root = root;
}

Result<std::optional<artifacts::ArtifactStore>> MemoryCommandState::artifact_store() const {
    if (!m_artifact_workspace_root) return std::optional<artifacts::ArtifactStore>();
    const std::filesystem::path& root = *m_artifact_workspace_root;
    auto store = TRY(artifacts::ArtifactStore::open(root / "system" / "talix.db", root / "files" / ".artifact-blobs"));
    return std::optional<artifacts::ArtifactStore>(std::move(store));
}

// ---- lifecycle ----

namespace {

// A transfer's safety snapshot keeps copies of the account's ledger for 30
// days, each as the build that took it stored it: the screen that reached
// the ledger reaches them too. A copy it cannot reach now (unreadable, a
// full disk) keeps its old mark and is screened at the next activation; the
// account comes up either way.
void rescreen_snapshot_copies(const std::string& account_ref, const projection::WikiProjection& wiki) {
    const auto install = workspace::install_root();
    if (!install) return;
    const std::string ledger = account_transfer::migrate::ledger_database({}, account_ref).generic_string();
    (void)account_transfer::snapshot::rewrite_copies(
        account_transfer::state_folder(*install) / account_transfer::SNAPSHOTS_FOLDER, ledger,
        [&](const std::filesystem::path& copy) { return projection::rescreen_database_copy(copy, wiki, now()); });
}

}  // namespace

Result<void> MemoryCommandState::activate_account(std::int64_t account_id) {
    if (account_id < 1) return fail(std::string(POSITIVE_ACCOUNT_ID));
    if (!m_memory_root) return fail(std::string(INJECTED_STATE));
    const std::string account_ref = "account." + std::to_string(account_id);
    const std::filesystem::path folder = *m_memory_root / "accounts" / account_ref;
    TRY(create_private_directory(folder));
    auto owner = owner_principal(account_ref, m_device_id, m_runtime_id);
    auto field_cipher = TRY(m_field_cipher_source(account_ref));
    const std::filesystem::path database = folder / "talix.db";
    auto opened = ledger::MemoryStore::open(database.string());
    // While Start fresh waits to finish clearing this database, every
    // commit to it is refused: the account is bound anyway, for reading,
    // as in the program that was running when the wait began, and its
    // writes answer the hold's sentence until the run is finished.
    // On a full disk (its migrations' writes found no room) it is bound the
    // same way: what is stored answers, a write answers that the disk is
    // full, and what the migrations and the steps below would write waits
    // for the next activation. A database whose index could not be made
    // cannot be read either: that error goes to the caller, which waits for
    // room.
    const bool held = storage::commits_held(database);
    const bool full = !opened && files::names_full_disk(opened.error()) && !storage::missing_index_file(opened.error());
    if (!opened && (held || full)) opened = ledger::MemoryStore::open_without_migrating(database.string());
    const bool waits = held || full;
    auto store = TRY(std::move(opened));
    // Built like an injected state's session, so the same principal checks
    // apply; it never has another holder.
    auto standalone = TRY(make(std::move(store), std::move(owner), field_cipher));
    MemoryCommandSession session = std::move(*standalone->m_slot.lock_ignoring_poison()->session);

    const projection::WikiProjection wiki{.device_id = session.owner.device_id,
                                          .agent_id = std::string(types::CANONICAL_AGENT_ID),
                                          .field_cipher = session.cipher};
    // Imported notes stored under an earlier credential rule set are read
    // again before anything reads them; like the backfill, a write that a
    // held database leaves for the next activation.
    // On a full disk only when there is no imported note to read again
    // (its mark alone found no room, as after Start fresh emptied the
    // memory): a note not yet read again under the current rules is never
    // served.
    if (auto rescreened = projection::rescreen_imported_notes(session.store, wiki, now());
        !rescreened && !held) {
        const bool only_the_mark = files::names_full_disk(rescreened.error()) &&
                                   !TRY(projection::imported_notes_present(session.store));
        if (!only_the_mark) return fail(std::move(rescreened).error());
    }
    if (!held) rescreen_snapshot_copies(account_ref, wiki);
    // The wiki's backfill is a write; it runs at the next activation.
    if (auto filled = projection::backfill_wiki_projection(session.store, wiki, session.account_ref, now());
        !filled && !waits && !files::names_full_disk(filled.error()))
        return fail(std::move(filled).error());

    auto slot = TRY(lock_slot());
    // The previous session (its connection) is destroyed under the lock.
    slot->session.reset();
    slot->session.emplace(std::move(session));
    return {};
}

Result<void> MemoryCommandState::clear_account() {
    auto slot = TRY(lock_slot());
    slot->session.reset();
    return {};
}

Result<std::string> MemoryCommandState::active_account_ref() {
    return with_active_session([](MemoryCommandSession& session) -> Result<std::string> { return session.account_ref; });
}

Result<void> MemoryCommandState::claim_legacy_for_active_account_under_authority(std::string_view owner_account_ref) {
    if (!m_legacy_database_path) return {};
    std::error_code error;
    if (!std::filesystem::is_regular_file(*m_legacy_database_path, error)) return {};
    return with_authority_session(owner_account_ref, [&](MemoryCommandSession& session) -> Result<void> {
        auto legacy = TRY(ledger::MemoryStore::open(m_legacy_database_path->string()));
        auto claim = TRY(legacy_claim::begin_authenticated_legacy_claim(legacy, owner_account_ref));
        if (claim.settled) return {};
        std::int64_t written = 0;
        for (auto& record : claim.records) {
            TRY(session.store.write(std::move(record), std::nullopt));
            ++written;
        }
        return legacy_claim::complete_authenticated_legacy_claim(legacy, owner_account_ref, written,
                                                                 claim.retained_private_count, claim.claim_hash);
    });
}

}  // namespace talix::memory::commands
