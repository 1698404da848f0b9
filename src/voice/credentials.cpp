#include "voice/credentials.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "base/unicode.h"
#include "storage/sqlite.h"
#include "vault/secret_store.h"
#include "voice/storage.h"
#include "workspace/database.h"

namespace talix::voice::credentials {

namespace {

constexpr std::string_view SELECT_ENTRY =
    "SELECT credential_kind, health_state, quota_state, quota_detail, secret_service, secret_ref "
    "FROM vault_entries WHERE owner_account_ref=?1 "
    "AND lower(provider_id) IN ('elevenlabs','eleven_labs','eleven-labs') "
    "AND status='active' AND device_availability='local' "
    "ORDER BY is_default DESC, priority ASC, entry_id ASC LIMIT 1";

bool is_oauth(const VoiceCredentialMetadata& m) { return unicode::equals_ignoring_ascii_case(m.credential_kind, "oauth"); }

}  // namespace

bool VoiceCredentialMetadata::is_verified_api_key() const {
    return !is_oauth(*this) && unicode::equals_ignoring_ascii_case(health_state, "verified") &&
           quota_state != "limited" && quota_state != "exhausted" && quota_state != "rate_limited";
}

VoiceCredentialSource VoiceCredentialMetadata::source() const {
    return is_oauth(*this) ? VoiceCredentialSource::vaultOauth : VoiceCredentialSource::vaultApiKey;
}

std::string VoiceCredentialMetadata::health_message() const {
    if (is_oauth(*this)) {
        if (unicode::equals_ignoring_ascii_case(health_state, "verified"))
            return "ElevenLabs subscription OAuth is present in Vault, but desktop premium speech cannot consume it "
                   "yet. TALIX will not switch to a metered API key automatically.";
        return "ElevenLabs subscription access in Vault needs reconnection. TALIX will not switch to a metered API "
               "key automatically.";
    }
    if (health_state == "verified") {
        if (quota_state == "exhausted")
            return quota_detail.value_or(
                "ElevenLabs is out of quota. Premium speech is paused; local voice remains available.");
        if (quota_state == "rate_limited" || quota_state == "limited")
            return quota_detail.value_or(
                "ElevenLabs is rate-limited. Premium speech is paused; local voice remains available.");
        return "ElevenLabs API key is verified in Vault.";
    }
    for (std::string_view bad : {"error", "failed", "revoked", "degraded", "unhealthy", "unavailable"})
        if (health_state == bad) return "The ElevenLabs key in Vault needs attention. Reconnect or verify it in Vault.";
    return "Verify the ElevenLabs key in Vault before using premium voice.";
}

VaultVoiceCredentialStore::VaultVoiceCredentialStore(std::filesystem::path root,
                                                     std::shared_ptr<vault::VaultSecretStore> secrets)
    : m_root(std::move(root)), m_secrets(std::move(secrets)) {
    if (!m_secrets) m_secrets = std::make_shared<vault::OsVaultSecretStore>(m_root);
}

VaultVoiceCredentialStore::~VaultVoiceCredentialStore() = default;

Result<std::optional<VoiceCredentialMetadata>> VaultVoiceCredentialStore::selected(const std::filesystem::path& root,
                                                                                   std::string_view owner_account_ref) {
    auto db = TRY(workspace::open_database(root));
    auto probe = db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='vault_entries')");
    if (!probe) return fail("Unable to inspect Vault voice entries: " + probe.error());
    auto probed = probe->step();
    if (!probed) return fail("Unable to inspect Vault voice entries: " + probed.error());
    if (*probed != ::talix::storage::Step::Row || probe->column_int64(0) != 1)
        return std::optional<VoiceCredentialMetadata>{};
    const auto lookup_error = [](const std::string& error) {
        return fail("Unable to resolve the ElevenLabs entry in Vault: " + error);
    };
    auto stmt = db.prepare(SELECT_ENTRY);
    if (!stmt) return lookup_error(stmt.error());
    if (auto bound = stmt->bind(1, owner_account_ref); !bound) return lookup_error(bound.error());
    auto step = stmt->step();
    if (!step) return lookup_error(step.error());
    if (*step != ::talix::storage::Step::Row) return std::optional<VoiceCredentialMetadata>{};
    return std::optional<VoiceCredentialMetadata>(VoiceCredentialMetadata{
        .credential_kind = stmt->column_text(0),
        .health_state = stmt->column_text(1),
        .quota_state = stmt->column_text(2),
        .quota_detail = stmt->column_optional_text(3),
        .secret_service = stmt->column_text(4),
        .secret_ref = stmt->column_text(5),
    });
}

Result<std::optional<VoiceCredentialMetadata>> VaultVoiceCredentialStore::inspect(std::string_view owner_account_ref) {
    return selected(m_root, owner_account_ref);
}

Result<SecretString> VaultVoiceCredentialStore::load_verified_api_key(std::string_view owner_account_ref) {
    auto entry = TRY(selected(m_root, owner_account_ref));
    if (!entry) return fail("No ElevenLabs key is saved in Vault. Add and verify one in Vault to use premium voice.");
    if (is_oauth(*entry))
        return fail("ElevenLabs subscription access needs reconnection in Vault. TALIX will not switch to a metered "
                    "API key automatically.");
    if (!entry->is_verified_api_key()) return fail(entry->health_message());
    auto secret = m_secrets->load(entry->secret_service, entry->secret_ref);
    if (!secret) return fail("The selected ElevenLabs key could not be loaded from Vault. Reconnect it in Vault.");
    return std::move(*secret);
}

}  // namespace talix::voice::credentials

namespace talix::voice::metering {

namespace {

constexpr std::string_view CREATE_USAGE = R"sql(CREATE TABLE IF NOT EXISTS agent_voice_usage_monthly (
    owner_account_ref TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    period TEXT NOT NULL,
    premium_characters INTEGER NOT NULL DEFAULT 0,
    premium_requests INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, agent_id, period)
))sql";

Result<void> create_usage_table(::talix::storage::Connection& db) {
    if (auto created = db.exec(CREATE_USAGE); !created)
        return fail("Unable to initialize voice usage metering: " + created.error());
    return {};
}

}  // namespace

Result<void> initialize_schema(::talix::storage::Connection& db) { return create_usage_table(db); }

std::string current_period() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    return fmt::format("{:04d}-{:02d}", utc.tm_year + 1900, utc.tm_mon + 1);
}

Result<VoiceUsageStatus> read_usage(::talix::storage::Connection& db, std::string_view owner_account_ref,
                                    std::string_view agent_id) {
    TRY(create_usage_table(db));
    VoiceUsageStatus usage{.period = current_period()};
    const auto read_error = [](const std::string& error) { return fail("Unable to read voice usage: " + error); };
    auto stmt = db.prepare(
        "SELECT premium_characters, premium_requests FROM agent_voice_usage_monthly "
        "WHERE owner_account_ref=?1 AND agent_id=?2 AND period=?3");
    if (!stmt) return read_error(stmt.error());
    if (auto bound = stmt->bind_all(owner_account_ref, agent_id, usage.period); !bound) return read_error(bound.error());
    auto step = stmt->step();
    if (!step) return read_error(step.error());
    if (*step == ::talix::storage::Step::Row) {
        usage.premium_characters = stmt->column_int64(0);
        usage.premium_requests = stmt->column_int64(1);
    }
    return usage;
}

Result<VoiceUsageStatus> record_premium_synthesis(::talix::storage::Connection& db, std::string_view owner_account_ref,
                                                  std::string_view agent_id, std::int64_t characters) {
    TRY(create_usage_table(db));
    const std::string period = current_period();
    const std::int64_t added = characters < 0 ? 0 : characters;
    const std::string now = storage::now_whole_seconds();
    const auto record_error = [](const std::string& error) {
        return fail("Unable to record premium voice usage: " + error);
    };
    auto stmt = db.prepare(
        "INSERT INTO agent_voice_usage_monthly (owner_account_ref, agent_id, period, premium_characters, "
        "premium_requests, updated_at) VALUES (?1,?2,?3,?4,1,?5) "
        "ON CONFLICT(owner_account_ref, agent_id, period) DO UPDATE SET "
        "premium_characters=premium_characters+excluded.premium_characters, "
        "premium_requests=premium_requests+1, updated_at=excluded.updated_at");
    if (!stmt) return record_error(stmt.error());
    if (auto bound = stmt->bind_all(owner_account_ref, agent_id, period, added, now); !bound)
        return record_error(bound.error());
    if (auto ran = stmt->run(); !ran) return record_error(ran.error());
    return read_usage(db, owner_account_ref, agent_id);
}

}  // namespace talix::voice::metering
