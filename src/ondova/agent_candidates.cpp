#include "ondova/agent_candidates.h"

#include <limits>

#include <fmt/format.h>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "base/unicode.h"
#include "ondova/agents_bridge.h"
#include "ondova/ledger/bridge_hooks.h"
#include "ondova/ledger/records.h"
#include "ruvek/integration.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/store/identity_settings.h"
#include "ruvek/store/store.h"
#include "storage/sqlite.h"

namespace talix::ondova::agents_bridge {

namespace {

constexpr std::size_t MAX_RUNTIME_SLUG = 100;

// What the contact projection holds for one agent entity.
struct ProjectedAgent {
    std::int64_t revision = 0;
    std::optional<std::string> origin_device_id;
    std::string updated_at;
    bool tombstone = false;
};

Result<std::optional<ProjectedAgent>> projected_agent(storage::Connection& db, std::string_view account_ref,
                                                      std::string_view entity_id) {
    return db.query_one_cached(
        "SELECT revision, origin_device_id, updated_at, tombstone "
        "FROM ondova_continuity_contacts_agents "
        "WHERE owner_account_ref=?1 AND entity_id=?2 AND kind='agent'",
        [](const storage::Statement& row) {
            return ProjectedAgent{row.column_int64(0), row.column_optional_text(1), row.column_text(2),
                                  row.column_int64(3) != 0};
        },
        account_ref, entity_id);
}

// A local record is newer than no row, than a tombstone, and than a row
// whose update time sorts before its own byte by byte.
bool local_is_newer(const std::optional<ProjectedAgent>& projected, std::string_view local_updated_at) {
    if (!projected || projected->tombstone) return true;
    return local_updated_at > std::string_view(projected->updated_at);
}

// First publication, or a customisation one revision past the projected
// one (saturating, never below 1).
void set_event_type_and_revision(AgentContinuityCandidate& candidate, const std::optional<ProjectedAgent>& projected) {
    if (!projected) {
        candidate.event_type = std::string(AGENT_UPSERTED);
        candidate.revision = 1;
        return;
    }
    candidate.event_type = std::string(AGENT_CUSTOMIZED);
    const std::int64_t stored = projected->revision;
    const std::int64_t next = stored == std::numeric_limits<std::int64_t>::max() ? stored : stored + 1;
    candidate.revision = next < 1 ? 1 : next;
}

// The account's persona through the state. Inside the caller's transaction
// (the served pull) it is read on the caller's connection, after the same
// session check: the store's own connection would wait out its busy
// time-out behind the caller's write lock when it prepares the account.
// There its fields open with the caller's data keys when it gives them: an
// operation scope of its own would read the data key from the keyring on
// every pull, and each keyring read keeps memory in the Secret Service
// client library.
Result<ruvek::types::RuvekIdentity> persona_identity(storage::Connection& db,
                                                     const accounts::authority::ActiveAccountAuthority& authority,
                                                     const ruvek::integration::RuvekCommandState& ruvek,
                                                     crypto::ContinuityKeyStore* keys) {
    if (db.is_autocommit()) {
        auto store = TRY(ruvek.open_store_for_authority(authority));
        return store.identity();
    }
    if (ruvek.validate_memory_session())
        TRY(accounts::validate_memory_account_session_during_transition(authority.owner_account_ref));
    const auto& field_cipher = ruvek.field_cipher();
    if (!field_cipher) return fail(std::string(ruvek::cipher::STORAGE_UNAVAILABLE));
    if (keys != nullptr) {
        const ruvek::cipher::KeyedRuvekFieldCipher keyed(*field_cipher, *keys);
        return ruvek::store::load_identity(db, keyed, authority.owner_account_ref);
    }
    const auto cipher = field_cipher->operation_scope();
    return ruvek::store::load_identity(db, *cipher, authority.owner_account_ref);
}

// The persona, when the state opens the account's store, the identity reads
// and is newer than its projection, and its texts fit; every failure but the
// projection lookup drops it silently.
Result<std::optional<AgentContinuityCandidate>> ruvek_candidate(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    const ruvek::integration::RuvekCommandState& ruvek, crypto::ContinuityKeyStore* keys) {
    const auto projected =
        TRY(projected_agent(db, authority.owner_account_ref, agent_entity_id(RUVEK_AGENT_ID)));
    // The persona's update time is a plain column of its row: one that is
    // not newer than its projection (every sync once it is published) is
    // settled without opening the store or the sealed presentation, so such
    // a pass reads no secret. Any doubt (no row, an unreadable one) reads the
    // persona as before.
    if (projected && !projected->tombstone) {
        const auto stored_at = db.query_one_cached(
            "SELECT updated_at FROM ruvek_identity WHERE owner_account_ref = ?1 AND id = 'ruvek'",
            [](const storage::Statement& row) { return row.column_text(0); }, authority.owner_account_ref);
        if (stored_at && *stored_at && !local_is_newer(projected, **stored_at))
            return std::optional<AgentContinuityCandidate>();
    }
    const auto identity = persona_identity(db, authority, ruvek, keys);
    if (!identity) return std::optional<AgentContinuityCandidate>();
    if (!local_is_newer(projected, identity->updated_at)) return std::optional<AgentContinuityCandidate>();

    auto display_name = strict_agent_text("displayName", identity->display_name, MAX_DISPLAY_NAME_CHARACTERS);
    auto personality = strict_agent_text("personality", identity->personality, MAX_PERSONALITY_CHARACTERS);
    if (!display_name || !personality) return std::optional<AgentContinuityCandidate>();
    AgentContinuityCandidate candidate;
    if (identity->avatar_uri) {
        auto avatar = strict_agent_text("avatar", *identity->avatar_uri, MAX_AVATAR_CHARACTERS);
        if (!avatar) return std::optional<AgentContinuityCandidate>();
        candidate.avatar = std::move(*avatar);
    }
    if (identity->voice) {
        auto voice = strict_agent_text("voice", *identity->voice, MAX_VOICE_CHARACTERS);
        if (!voice) return std::optional<AgentContinuityCandidate>();
        candidate.voice = std::move(*voice);
    }
    candidate.agent_id = std::string(RUVEK_AGENT_ID);
    candidate.display_name = std::move(*display_name);
    candidate.runtime_id = std::string(RUVEK_RUNTIME_ID);
    candidate.relationship = "assistant";
    candidate.updated_at = identity->updated_at;
    candidate.personality = std::move(*personality);
    set_event_type_and_revision(candidate, projected);
    return std::optional<AgentContinuityCandidate>(std::move(candidate));
}

struct ProfileRow {
    std::string id;
    std::string name;
    std::string runtime;
    std::string role;
    std::string updated_at;
};

}  // namespace

std::string runtime_contract_id(std::string_view runtime_name) {
    const std::string_view trimmed = unicode::trim_whitespace(runtime_name);
    // Every run of other characters (bytes of one multi-byte character
    // included) becomes one "-": the runs of "-" collapse to one anyway.
    std::string slug;
    slug.reserve(trimmed.size());
    for (const char raw : trimmed) {
        const char c = unicode::ascii_lower(raw);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (kept) {
            slug.push_back(c);
        } else if (slug.empty() || slug.back() != '-') {
            slug.push_back('-');
        }
    }
    std::string_view cut = slug;
    while (!cut.empty() && cut.front() == '-') cut.remove_prefix(1);
    while (!cut.empty() && cut.back() == '-') cut.remove_suffix(1);
    cut = cut.substr(0, MAX_RUNTIME_SLUG);
    if (cut.size() < 2) cut = "external";
    return "runtime." + std::string(cut);
}

std::string agent_relationship(std::string_view role) {
    const std::string reduced = unicode::ascii_lower(unicode::trim_whitespace(role));
    if (reduced == "assistant" || reduced == "native") return "assistant";
    if (reduced == "system" || reduced == "owner") return reduced;
    return "external";
}

Result<std::string> strict_agent_text(std::string_view field, std::string_view text, std::size_t maximum) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    const std::size_t characters = unicode::scalar_count(trimmed);
    if (characters < 1 || characters > maximum)
        return fail(fmt::format(
            "agent continuity {} must contain 1 to {} characters; contract pack 1.3.0 cannot represent this value "
            "losslessly",
            field, maximum));
    return std::string(trimmed);
}

Result<void> ensure_agents_table(storage::Connection& db) {
    return db.exec(
        "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, name TEXT NOT NULL, runtime TEXT NOT NULL, "
        "host_id TEXT, role TEXT NOT NULL, soul_path TEXT, working_directory TEXT, message_command TEXT, "
        "risk TEXT NOT NULL, status TEXT NOT NULL, updated_at TEXT NOT NULL)");
}

Result<std::vector<AgentContinuityCandidate>> local_agent_candidates(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view device_id) {
    return local_agent_candidates(db, authority, device_id, ruvek_continuity_state());
}

namespace {

Result<std::vector<AgentContinuityCandidate>> candidates_with(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view device_id, const ruvek::integration::RuvekCommandState* ruvek, crypto::ContinuityKeyStore* keys) {
    std::vector<AgentContinuityCandidate> candidates;
    if (ruvek != nullptr) {
        auto persona = TRY(ruvek_candidate(db, authority, *ruvek, keys));
        if (persona) candidates.push_back(std::move(*persona));
    }
    // A profile whose contact came from another device is that device's to
    // publish; an origin of NULL or this device is this desktop's own. The
    // contact table is indexed by entity id only, so the set of other
    // devices' agent ids is read once (an uncorrelated NOT IN) rather than
    // scanned again for every profile.
    const auto rows = TRY(db.query_all_cached(
        "SELECT id, name, runtime, role, updated_at FROM agents "
        "WHERE id <> 'ruvek' AND status <> 'continuity-deleted' "
        "AND id NOT IN ("
        "SELECT imported.agent_id FROM ondova_continuity_contacts_agents imported "
        "WHERE imported.owner_account_ref=?1 "
        "AND imported.kind='agent' AND imported.agent_id IS NOT NULL "
        "AND imported.origin_device_id IS NOT NULL "
        "AND imported.origin_device_id <> ?2"
        ") "
        "ORDER BY updated_at ASC, id ASC",
        [](const storage::Statement& row) {
            return ProfileRow{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                              row.column_text(4)};
        },
        authority.owner_account_ref, device_id));
    for (const auto& row : rows) {
        if (!ledger::is_contract_identifier(row.id)) continue;
        const auto projected = TRY(projected_agent(db, authority.owner_account_ref, agent_entity_id(row.id)));
        if (!local_is_newer(projected, row.updated_at)) continue;
        auto display_name = strict_agent_text("displayName", row.name, MAX_DISPLAY_NAME_CHARACTERS);
        if (!display_name) continue;
        AgentContinuityCandidate candidate;
        candidate.agent_id = row.id;
        candidate.display_name = std::move(*display_name);
        candidate.runtime_id = runtime_contract_id(row.runtime);
        candidate.relationship = agent_relationship(row.role);
        candidate.updated_at = row.updated_at;
        set_event_type_and_revision(candidate, projected);
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

}  // namespace

Result<std::vector<AgentContinuityCandidate>> local_agent_candidates(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view device_id, const ruvek::integration::RuvekCommandState* ruvek) {
    return candidates_with(db, authority, device_id, ruvek, nullptr);
}

Result<std::vector<AgentContinuityCandidate>> local_agent_candidates(
    storage::Connection& db, const accounts::authority::ActiveAccountAuthority& authority,
    std::string_view device_id, const ruvek::integration::RuvekCommandState* ruvek, crypto::ContinuityKeyStore& keys) {
    return candidates_with(db, authority, device_id, ruvek, &keys);
}

}  // namespace talix::ondova::agents_bridge
