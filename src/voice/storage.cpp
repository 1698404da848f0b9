#include "voice/storage.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "storage/sqlite.h"
#include "voice/credentials.h"
#include "voice/system_local.h"

namespace talix::voice::storage {

namespace {

constexpr std::string_view CREATE_SETTINGS = R"sql(CREATE TABLE IF NOT EXISTS agent_voice_settings (
    owner_account_ref TEXT NOT NULL,
    agent_id TEXT NOT NULL,
    voice_id TEXT NOT NULL,
    credential_status TEXT NOT NULL,
    health_message TEXT NOT NULL,
    last_checked_at TEXT,
    credential_generation INTEGER NOT NULL DEFAULT 0,
    credential_fingerprint TEXT,
    stt_provider TEXT NOT NULL DEFAULT 'elevenlabs',
    tts_provider TEXT NOT NULL DEFAULT 'system_local',
    tts_voice_name TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (owner_account_ref, agent_id)
))sql";

constexpr std::string_view FULL_IMPORT = R"sql(INSERT OR IGNORE INTO agent_voice_settings (
    owner_account_ref, agent_id, voice_id, credential_status, health_message, last_checked_at,
    credential_generation, credential_fingerprint, stt_provider, tts_provider, tts_voice_name, updated_at)
SELECT owner_account_ref, 'agent.ruvek', '', credential_status, health_message, last_checked_at,
    credential_generation, credential_fingerprint, stt_provider, tts_provider, tts_voice_name, updated_at
FROM ruvek_voice_settings)sql";

constexpr std::string_view REDUCED_IMPORT = R"sql(INSERT OR IGNORE INTO agent_voice_settings (
    owner_account_ref, agent_id, voice_id, credential_status, health_message, last_checked_at,
    credential_generation, credential_fingerprint, stt_provider, tts_provider, tts_voice_name, updated_at)
SELECT owner_account_ref, 'agent.ruvek', '', credential_status, health_message, last_checked_at,
    0, NULL, 'elevenlabs', 'system_local', NULL, updated_at
FROM ruvek_voice_settings)sql";

constexpr std::string_view SELECT_SETTINGS =
    "SELECT voice_id, credential_status, health_message, last_checked_at, credential_generation, "
    "credential_fingerprint, stt_provider, tts_provider, tts_voice_name, updated_at "
    "FROM agent_voice_settings WHERE owner_account_ref=?1 AND agent_id=?2";

constexpr std::string_view UPSERT_SETTINGS =
    "INSERT INTO agent_voice_settings (owner_account_ref, agent_id, voice_id, credential_status, health_message, "
    "last_checked_at, credential_generation, credential_fingerprint, stt_provider, tts_provider, tts_voice_name, "
    "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) "
    "ON CONFLICT(owner_account_ref, agent_id) DO UPDATE SET voice_id=excluded.voice_id, "
    "credential_status=excluded.credential_status, health_message=excluded.health_message, "
    "last_checked_at=excluded.last_checked_at, credential_generation=excluded.credential_generation, "
    "credential_fingerprint=excluded.credential_fingerprint, stt_provider=excluded.stt_provider, "
    "tts_provider=excluded.tts_provider, tts_voice_name=excluded.tts_voice_name, updated_at=excluded.updated_at";

constexpr std::string_view NEWER_LEGACY_COLUMNS[] = {"credential_generation", "credential_fingerprint", "stt_provider",
                                                     "tts_provider", "tts_voice_name"};

bool legacy_table_exists(::talix::storage::Connection& db) {
    auto stmt = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='ruvek_voice_settings')");
    if (!stmt) return false;
    auto step = stmt->step();
    return step && *step == ::talix::storage::Step::Row && stmt->column_int64(0) == 1;
}

Result<std::set<std::string>> legacy_columns(::talix::storage::Connection& db) {
    auto stmt = db.prepare("PRAGMA table_info(ruvek_voice_settings)");
    if (!stmt) return fail(stmt.error());
    std::set<std::string> names;
    for (;;) {
        auto step = stmt->step();
        if (!step) return fail(step.error());
        if (*step != ::talix::storage::Step::Row) break;
        names.insert(stmt->column_text(1));
    }
    return names;
}

// The settings step with its errors, and whether the failure came from the
// legacy import (after the new table exists).
struct SchemaFailure {
    std::string sentence;
    bool legacy = false;
};

std::optional<SchemaFailure> run_schema(::talix::storage::Connection& db) {
    if (auto created = db.exec(CREATE_SETTINGS); !created)
        return SchemaFailure{"Unable to initialize per-agent voice settings: " + created.error(), false};
    if (!legacy_table_exists(db)) return std::nullopt;
    auto columns = legacy_columns(db);
    if (!columns) return SchemaFailure{"Unable to inspect legacy Ruvek voice settings: " + columns.error(), true};
    bool full = true;
    for (auto name : NEWER_LEGACY_COLUMNS) full = full && columns->contains(std::string(name));
    if (auto imported = db.exec(full ? FULL_IMPORT : REDUCED_IMPORT); !imported)
        return SchemaFailure{"Unable to import legacy Ruvek voice settings: " + imported.error(), true};
    return std::nullopt;
}

bool local_stt_ready_now() {
    auto health = system_local::service_health();
    return health && health->stt_ready;
}

}  // namespace

std::string now_whole_seconds() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

Result<void> ensure_schema(::talix::storage::Connection& db) {
    if (auto failure = run_schema(db)) return fail(failure->sentence);
    return {};
}

Result<void> initialize_schema(::talix::storage::Connection& db) {
    TRY(metering::initialize_schema(db));
    auto failure = run_schema(db);
    if (!failure) return {};
    if (!failure->legacy) return fail(failure->sentence);
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(LEGACY_IMPORT_LINE_PREFIX.size()),
                 LEGACY_IMPORT_LINE_PREFIX.data(), failure->sentence.c_str());
    return {};
}

Result<VoiceSettingsRecord> load_voice_settings(::talix::storage::Connection& db, std::string_view owner_account_ref,
                                                std::string_view agent_id) {
    return load_voice_settings(db, owner_account_ref, agent_id, &local_stt_ready_now);
}

Result<VoiceSettingsRecord> load_voice_settings(::talix::storage::Connection& db, std::string_view owner_account_ref,
                                                std::string_view agent_id, LocalSttReady local_stt_ready) {
    TRY(ensure_schema(db));
    const auto read_error = [](const std::string& error) {
        return fail("Unable to read per-agent voice settings: " + error);
    };
    auto stmt = db.prepare(SELECT_SETTINGS);
    if (!stmt) return read_error(stmt.error());
    if (auto bound = stmt->bind_all(owner_account_ref, agent_id); !bound) return read_error(bound.error());
    auto step = stmt->step();
    if (!step) return read_error(step.error());
    if (*step == ::talix::storage::Step::Row) {
        VoiceSettingsRecord record;
        record.voice_id = stmt->column_text(0);
        record.credential_status = stmt->column_text(1);
        record.health_message = stmt->column_text(2);
        record.last_checked_at = stmt->column_optional_text(3);
        record.credential_generation = stmt->column_int64(4);
        record.credential_fingerprint = stmt->column_optional_text(5);
        record.stt_provider = provider_from_storage_str(stmt->column_view(6));
        record.tts_provider = provider_from_storage_str(stmt->column_view(7));
        record.tts_voice_name = stmt->column_optional_text(8);
        record.updated_at = stmt->column_text(9);
        return record;
    }
    VoiceSettingsRecord defaults;
    defaults.credential_status = "missing";
    defaults.health_message = "Voice credentials are owned by Vault.";
    defaults.stt_provider = agent_id == "agent.velmarr" && local_stt_ready && local_stt_ready()
                                ? VoiceProvider::systemLocal
                                : VoiceProvider::elevenLabs;
    defaults.tts_provider = VoiceProvider::systemLocal;
    defaults.updated_at = now_whole_seconds();
    return defaults;
}

Result<void> save_voice_settings(::talix::storage::Connection& db, std::string_view owner_account_ref,
                                 std::string_view agent_id, const VoiceSettingsRecord& r) {
    TRY(ensure_schema(db));
    const auto save_error = [](const std::string& error) {
        return fail("Unable to save per-agent voice settings: " + error);
    };
    auto stmt = db.prepare(UPSERT_SETTINGS);
    if (!stmt) return save_error(stmt.error());
    auto bound = stmt->bind_all(owner_account_ref, agent_id, r.voice_id, r.credential_status, r.health_message,
                                r.last_checked_at, r.credential_generation, r.credential_fingerprint,
                                storage_name(r.stt_provider), storage_name(r.tts_provider), r.tts_voice_name,
                                r.updated_at);
    if (!bound) return save_error(bound.error());
    if (auto ran = stmt->run(); !ran) return save_error(ran.error());
    return {};
}

}  // namespace talix::voice::storage
