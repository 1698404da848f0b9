#include "vault/lane_provider.h"

#include <string>

#include "base/unicode.h"
#include "common/account_ref.h"
#include "storage/sqlite.h"
#include "vault/secret_store.h"

#include <memory>
#include <sqlite3.h>

namespace talix::vault {
namespace {

bool is_blank(const std::optional<std::string>& text) {
    return !text || unicode::trim_whitespace(*text).empty();
}

Result<bool> table_exists(storage::Connection& db, std::string_view table, std::string_view failure) {
    auto found = db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                              [](const storage::Statement&) { return true; }, table);
    if (!found) return fail(std::string(failure) + found.error());
    return found->has_value();
}

// The columns of the account's provider setup row that choose a lane.
struct SetupRow {
    std::string provider;
    std::string method;
    std::optional<std::string> credential_ref;
    std::string status;
    bool assistant_available = false;
};

// The account's provider setup row; none without the table or the row.
Result<std::optional<SetupRow>> read_setup_row(storage::Connection& db, std::int64_t account_id) {
    if (!TRY(table_exists(db, "provider_state", "Unable to inspect legacy provider schema: ")))
        return std::optional<SetupRow>();
    auto row = db.query_one(
        "SELECT provider, method, credential_ref, status, assistant_available FROM provider_state"
        " WHERE owner_account_id = ?1 AND id = 'default'",
        [](const storage::Statement& s) {
            return SetupRow{s.column_text(0), s.column_text(1), s.column_optional_text(2), s.column_text(3),
                            s.column_int64(4) == 1};
        },
        account_id);
    if (!row) return fail("Unable to resolve the legacy TALIX Core provider: " + row.error());
    return std::move(*row);
}

// Whether the setup's pointer was claimed into the vault by an entry that
// is gone since. While the claiming entry is kept, the vault keeps the
// keyring item too (it refuses to delete a key the setup uses), so the
// setup may still serve from it; once that entry is deleted the item may be
// gone with it.
Result<bool> pointer_given_up(storage::Connection& db, const SetupRow& row, std::string_view owner_account_ref) {
    if (!TRY(table_exists(db, "vault_legacy_quarantine", "Unable to inspect legacy provider schema: "))) return false;
    const std::string_view service =
        row.method == "oauth" ? std::string_view("TALIX_OS_PROVIDER_OAUTH_TOKEN") : std::string_view("TALIX_OS_PROVIDER_SECRET");
    auto claimed = db.query_one(
        "SELECT 1 FROM vault_legacy_quarantine WHERE secret_service = ?1 AND secret_ref = ?2 AND status = 'claimed'",
        [](const storage::Statement&) { return true; }, service, row.credential_ref);
    if (!claimed) return fail("Unable to resolve the legacy TALIX Core provider: " + claimed.error());
    if (!claimed->has_value()) return false;
    if (!TRY(table_exists(db, "vault_entries", "Unable to inspect Vault schema: "))) return true;
    auto held = db.query_one(
        "SELECT 1 FROM vault_entries WHERE owner_account_ref = ?1 AND secret_service = ?2 AND secret_ref = ?3"
        " AND status = 'active'",
        [](const storage::Statement&) { return true; }, owner_account_ref, service, row.credential_ref);
    if (!held) return fail("Unable to resolve the legacy TALIX Core provider: " + held.error());
    return !held->has_value();
}

// The user chose the built-in model, which the setup records as verified
// and available at once (it needs no credential).
bool chose_built_in_model(const SetupRow& row) {
    return row.provider == BUILT_IN_MODEL_PROVIDER && row.method == BUILT_IN_MODEL_PROVIDER &&
           row.status == "verified" && row.assistant_available;
}

// The user set up a provider (saved, whether checked yet or not), rather
// than leaving the setup empty, skipped or disconnected.
bool names_a_setup(const SetupRow& row) {
    return !unicode::trim_whitespace(row.provider).empty() && row.status != "not_configured" &&
           row.status != "skipped";
}

}  // namespace

std::optional<std::string> canonical_execution_provider(std::string_view name) {
    std::string key;
    for (const char c : unicode::trim_whitespace(name)) {
        if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
    }
    if (key == "openai" || key == "codex" || key == "openaicodex") return "openai";
    if (key == "grok" || key == "xai" || key == "grokxai" || key == "xaigrok") return "grok";
    if (key == "openrouter") return "openrouter";
    return std::nullopt;
}

Result<std::optional<LaneProvider>> resolve_legacy_lane_provider(storage::Connection& db,
                                                                 std::string_view owner_account_ref,
                                                                 const std::optional<std::string>& provider,
                                                                 const std::optional<std::string>& credential_kind) {
    const std::int64_t account_id = TRY(common::validate_account_ref(owner_account_ref));
    const std::optional<SetupRow> row = TRY(read_setup_row(db, account_id));
    if (!row) return std::optional<LaneProvider>();
    const SetupRow& r = *row;
    // A model server of the user's own has no vault entries and is no
    // provider a lane names: only the setup serves it, where the core's is
    // followed.
    const auto execution = unicode::ascii_lower(unicode::trim_whitespace(r.provider)) == "openai_compatible"
                               ? std::optional<std::string>("openai_compatible")
                               : canonical_execution_provider(r.provider);
    const bool usable = r.assistant_available && (r.status == "verified" || r.status == "oauth_connected") &&
                        (r.method == "oauth" || r.method == "api_key") &&
                        (!credential_kind || r.method == *credential_kind) && execution &&
                        (!provider || *execution == *provider) && r.credential_ref;
    if (!usable) return std::optional<LaneProvider>();
    if (TRY(pointer_given_up(db, r, owner_account_ref))) return std::optional<LaneProvider>();
    return std::optional<LaneProvider>(LaneProvider{.provider = r.provider,
                                                    .credential_kind = r.method,
                                                    .secret_locator = r.credential_ref,
                                                    .status = "legacy_verified",
                                                    .legacy = true});
}

Result<std::optional<LaneProvider>> resolve_lane_provider_with_kind(storage::Connection& db,
                                                                    std::string_view owner_account_ref,
                                                                    const std::optional<std::string>& provider_kind,
                                                                    const std::optional<std::string>& credential_kind,
                                                                    const SecretPresence& presence, LaneKeyNotes* notes) {
    TRY(common::validate_account_ref(owner_account_ref));
    std::optional<std::string> kind;
    if (!is_blank(credential_kind)) {
        if (*credential_kind != "oauth" && *credential_kind != "api_key")
            return fail(std::string(CREDENTIAL_KIND_UNKNOWN));
        kind = *credential_kind;
    }
    std::optional<std::string> provider;
    if (!is_blank(provider_kind) && unicode::ascii_lower(unicode::trim_whitespace(*provider_kind)) != "inherit") {
        provider = canonical_execution_provider(unicode::trim_whitespace(*provider_kind));
        if (!provider) return fail(std::string(PROVIDER_UNKNOWN));
    }

    if (!TRY(table_exists(db, "vault_entries", "Unable to inspect Vault schema: ")))
        return resolve_legacy_lane_provider(db, owner_account_ref, provider, kind);
    // One statement: any kind when none was asked (?2 NULL), the requested
    // provider or any execution provider (?3 NULL), best first.
    struct Candidate {
        LaneProvider choice;
        std::string secret_service;
    };
    auto candidates = db.query_all(
        "SELECT provider_label, credential_kind, secret_ref, friendly_label, secret_service FROM vault_entries"
        " WHERE owner_account_ref = ?1 AND status = 'active' AND health_state = 'verified'"
        " AND device_availability = 'local' AND (?2 IS NULL OR credential_kind = ?2)"
        " AND (CASE WHEN ?3 IS NULL THEN provider_id IN ('openai', 'openrouter', 'grok') ELSE provider_id = ?3 END)"
        " ORDER BY is_default DESC, priority ASC, provider_id ASC, entry_id ASC",
        [](const storage::Statement& s) {
            return Candidate{LaneProvider{.provider = s.column_text(0),
                                          .credential_kind = s.column_text(1),
                                          .secret_locator = s.column_optional_text(2),
                                          .status = "verified",
                                          .legacy = false,
                                          .key_label = s.column_text(3)},
                             s.column_text(4)};
        },
        owner_account_ref, kind, provider);
    if (!candidates)
        return fail(std::string(provider ? "Unable to resolve lane Vault provider: "
                                         : "Unable to resolve the TALIX Core Vault provider: ") +
                    candidates.error());
    for (Candidate& candidate : *candidates) {
        // A key deleted from the keyring behind the program's back would
        // fail every request with nothing sent; it is passed over like a key
        // not verified yet, and named so the user can add it again.
        if (presence && candidate.choice.secret_locator) {
            auto there = presence(candidate.secret_service, *candidate.choice.secret_locator);
            if (there && !*there) {
                if (notes && !notes->missing_key) notes->missing_key = candidate.choice.key_label;
                continue;
            }
        }
        return std::optional<LaneProvider>(std::move(candidate.choice));
    }
    // No vault entry can serve the lane (none kept, none verified for it,
    // or its key gone): the provider setup's verified key goes on serving
    // it, so a key added to the vault and not verified yet never stops a
    // working chat.
    std::optional<LaneProvider> legacy = TRY(resolve_legacy_lane_provider(db, owner_account_ref, provider, kind));
    if (!legacy && notes) {
        struct Waiting {
            std::string label;
            bool refused;
        };
        auto waiting = db.query_one(
            "SELECT friendly_label, health_reason IS ?4 FROM vault_entries"
            " WHERE owner_account_ref = ?1 AND status = 'active' AND health_state <> 'verified'"
            " AND device_availability = 'local' AND (?2 IS NULL OR credential_kind = ?2)"
            " AND (CASE WHEN ?3 IS NULL THEN provider_id IN ('openai', 'openrouter', 'grok') ELSE provider_id = ?3 END)"
            " ORDER BY is_default DESC, priority ASC, provider_id ASC, entry_id ASC LIMIT 1",
            [](const storage::Statement& s) { return Waiting{s.column_text(0), s.column_int64(1) == 1}; },
            owner_account_ref, kind, provider, VAULT_PROVIDER_REFUSED_KEY);
        if (waiting && *waiting) {
            if ((*waiting)->refused)
                notes->refused_key = std::move((*waiting)->label);
            else
                notes->unverified_key = std::move((*waiting)->label);
        }
    }
    return legacy;
}

SecretPresence os_secret_presence(storage::Connection& db) {
    const char* name = sqlite3_db_filename(db.handle(), "main");
    std::filesystem::path root;
    if (name != nullptr && *name != '\0') root = std::filesystem::path(name).parent_path().parent_path();
    auto secrets = std::make_shared<OsVaultSecretStore>(std::move(root));
    return [secrets](std::string_view service, std::string_view locator) { return secrets->present(service, locator); };
}

Result<std::optional<LaneProvider>> resolve_core_lane_provider(storage::Connection& db,
                                                               std::string_view owner_account_ref,
                                                               const BuiltInModelCheck& built_in_model_ready,
                                                               const SecretPresence& presence, LaneKeyNotes* notes) {
    const std::int64_t account_id = TRY(common::validate_account_ref(owner_account_ref));
    const std::optional<SetupRow> row = TRY(read_setup_row(db, account_id));
    if (!row || !chose_built_in_model(*row)) {
        // The setup the window shows in use decides where the chat goes: a
        // key of another provider never takes the conversation elsewhere.
        if (row && names_a_setup(*row)) {
            const std::string provider = unicode::ascii_lower(unicode::trim_whitespace(row->provider));
            // A model server of the user's own has no vault keys.
            if (provider == "openai_compatible")
                return resolve_legacy_lane_provider(db, owner_account_ref, std::nullopt, std::nullopt);
            if (const auto execution = canonical_execution_provider(provider))
                return resolve_lane_provider_with_kind(db, owner_account_ref, *execution, std::nullopt, presence,
                                                       notes);
        }
        return resolve_lane_provider_with_kind(db, owner_account_ref, std::nullopt, std::nullopt, presence, notes);
    }
    // The checksum was verified when the model was installed; a file that is
    // gone or of another size since (deleted, cut short) serves nothing.
    if (!built_in_model_ready || !built_in_model_ready()) return std::optional<LaneProvider>();
    return std::optional<LaneProvider>(LaneProvider{.provider = std::string(BUILT_IN_MODEL_PROVIDER),
                                                    .credential_kind = std::string(BUILT_IN_MODEL_PROVIDER),
                                                    .secret_locator = std::nullopt,
                                                    .status = "verified",
                                                    .legacy = true});
}

}  // namespace talix::vault
