// Fuzz target: the continuity envelope reader and opener
// (ondova/crypto/protected_field.h). Anything that opens returns exactly the
// plaintext that was sealed for what the envelope binds: the seeds are real
// sealed texts whose plaintext names their binding, so a ciphertext that
// opens under another record, field, revision, device, account or version,
// or under the wrong key, breaks the property.
//
// Input: byte 0 chooses the form and the binding, byte 1 a row of BINDINGS,
// the rest is the payload.
//   form (byte 0 & 7): 0 the stored text itself; 1, 2, 3 the envelope's JSON,
//     stored behind the v3, v2 or v1 prefix in base64url (so mutations reach
//     the JSON); 4 a plaintext sealed as v3 and as v2 under the row's binding.
//   binding (forms 0-3): bit 3 set takes the row's binding, clear the
//     envelope's own members; bit 4 drops the revision, bit 5 the device.
// The seed corpus is written by running the target with
// TALIX_FUZZ_WRITE_SEEDS=<folder> (the keys below are fixed, so seeds stay
// valid).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "fuzz_support.h"
#include "ondova/crypto/key_store.h"
#include "ondova/crypto/protected_field.h"
#include "storage/sqlite.h"

namespace {

namespace oc = talix::ondova::crypto;
namespace tc = talix::crypto;
using talix::Result;
using talix::fuzz::check;

// The active key every seal uses, and a second registered key that sealed
// nothing: nothing may open under it.
constexpr std::string_view ACTIVE_KEY_ID = "dek.continuity.0123456789abcdef0123456789abcdef";
constexpr std::string_view ACTIVE_ACCOUNT = "continuity-data-0123456789abcdef0123456789abcdef";
constexpr std::string_view OTHER_KEY_ID = "dek.continuity.fedcba9876543210fedcba9876543210";
constexpr std::string_view OTHER_ACCOUNT = "continuity-data-fedcba9876543210fedcba9876543210";

constexpr std::string_view REGISTRY_SQL =
    "CREATE TABLE ondova_continuity_crypto_keys ("
    " key_id TEXT PRIMARY KEY,"
    " keyring_service TEXT NOT NULL,"
    " keyring_account TEXT NOT NULL UNIQUE,"
    " algorithm TEXT NOT NULL CHECK (algorithm = 'AES-256-GCM'),"
    " status TEXT NOT NULL CHECK (status IN ('active', 'decrypt_only', 'retired')),"
    " created_at TEXT NOT NULL,"
    " retired_at TEXT);"
    "CREATE UNIQUE INDEX idx_ondova_continuity_crypto_active_key ON ondova_continuity_crypto_keys (status)"
    " WHERE status = 'active';";

tc::Bytes key_bytes(std::uint8_t first) {
    tc::Bytes key(oc::CONTINUITY_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + 7 * i);
    return key;
}

// The keyring, in memory: the two fixed keys, read-only.
class FixedKeyStore final : public oc::ContinuityKeyStore {
public:
    Result<std::optional<talix::SecretBuffer>> load(std::string_view account) override {
        if (account == ACTIVE_ACCOUNT) return talix::SecretBuffer(key_bytes(0x11));
        if (account == OTHER_ACCOUNT) return talix::SecretBuffer(key_bytes(0x5a));
        return std::optional<talix::SecretBuffer>();
    }
    Result<void> store(std::string_view, const talix::SecretBuffer&) override {
        return talix::fail("the fuzz key store is read-only");
    }
    Result<void> remove(std::string_view) override { return {}; }
};

// Rows with an account are sealed as v3, the others as v2; every row also as v1.
const oc::ContinuityFieldBinding BINDINGS[] = {
    {7, "continuity", "msg-1", "conversations.messages", "text", "account.42", "device.phone"},
    {8, "continuity", "msg-1", "conversations.messages", "text", "account.42", "device.phone"},
    {7, "continuity", "msg-1", "conversations.messages", "title", "account.42", "device.phone"},
    {7, "continuity", "msg-2", "conversations.messages", "text", "account.7", "device.tablet"},
    {1, "continuity", "rcpt-1", "receipts", "detail", std::nullopt, "device.talix.local"},
    {2, "continuity", "rcpt-1", "receipts", "detail", std::nullopt, "device.talix.local"},
    {3, "continuity", "card-9", "tool_cards", "body", std::nullopt, "device.phone"},
};
constexpr std::size_t BINDING_COUNT = std::size(BINDINGS);

// The plaintext every seed seals: what the version's associated data binds,
// spelled out. v2 binds no account, v1 neither account nor scope.
std::string plaintext_for(std::int64_t version, const std::optional<std::string>& account_ref,
                          std::string_view scope, std::string_view record_id, std::string_view domain,
                          std::int64_t revision, std::string_view device_id, std::string_view field) {
    return fmt::format("v{}|{}|{}|{}|{}|{}|{}|{}", version, version == 3 && account_ref ? *account_ref : "-",
                       version == 1 ? "-" : scope, record_id, domain, revision, device_id, field);
}

std::string plaintext_for(const oc::ProtectedEnvelope& e) {
    return plaintext_for(e.version, e.account_ref, e.scope, e.record_id, e.domain, e.revision, e.device_id,
                         e.field);
}

std::string plaintext_for(std::int64_t version, const oc::ContinuityFieldBinding& b) {
    return plaintext_for(version, b.account_ref, b.scope, b.entity_id, b.entity_type, *b.revision,
                         *b.source_device_id, b.field);
}

struct World {
    talix::storage::Connection db;
    FixedKeyStore store;
};

World& world() {
    static World* made = [] {
        auto db = talix::storage::Connection::open(":memory:");
        if (!db) talix::fuzz::property_failed("cannot open an in-memory database");
        auto ready = db->exec(REGISTRY_SQL);
        if (ready) {
            ready = db->execute(
                "INSERT INTO ondova_continuity_crypto_keys (key_id, keyring_service, keyring_account, algorithm, "
                "status, created_at) VALUES (?1, ?2, ?3, 'AES-256-GCM', 'active', '2026-01-01T00:00:00Z'), "
                "(?4, ?2, ?5, 'AES-256-GCM', 'decrypt_only', '2026-01-01T00:00:00Z')",
                ACTIVE_KEY_ID, oc::CONTINUITY_KEYRING_SERVICE, ACTIVE_ACCOUNT, OTHER_KEY_ID, OTHER_ACCOUNT);
        }
        if (!ready) talix::fuzz::property_failed("cannot create the key registry");
        return new World{std::move(*db), {}};
    }();
    return *made;
}

// A v1 text: nothing here writes v1 any more, so it is sealed by hand.
std::string seal_v1(const oc::ContinuityFieldBinding& b) {
    const std::string plaintext = plaintext_for(1, b);
    auto aad = oc::legacy_sensitive_field_aad(1, b.scope, b.entity_id, b.entity_type, *b.revision,
                                              *b.source_device_id, b.field);
    const tc::Bytes nonce(tc::AES_GCM_NONCE_SIZE, 0x33);
    auto sealed = tc::aes256_gcm_seal(key_bytes(0x11), nonce, tc::as_bytes(plaintext), tc::as_bytes(*aad));
    talix::json::Ordered doc = talix::json::Ordered::object();
    doc["version"] = 1;
    doc["accountRef"] = nullptr;
    doc["scope"] = b.scope;
    doc["keyId"] = ACTIVE_KEY_ID;
    doc["nonce"] = tc::base64url_encode(nonce);
    doc["ciphertext"] = tc::base64url_encode(*sealed);
    doc["recordId"] = b.entity_id;
    doc["domain"] = b.entity_type;
    doc["revision"] = *b.revision;
    doc["deviceId"] = *b.source_device_id;
    doc["field"] = b.field;
    return std::string(oc::CONTINUITY_V1_PREFIX) + tc::base64url_encode(*talix::json::write_compact(doc));
}

void write_seeds(const std::filesystem::path& folder) {
    World& w = world();
    std::filesystem::create_directories(folder);
    int written = 0;
    auto write = [&](std::uint8_t selector, std::uint8_t row, std::string_view payload) {
        std::ofstream out(folder / fmt::format("seed-{:02}", written++), std::ios::binary);
        out.put(static_cast<char>(selector));
        out.put(static_cast<char>(row));
        out << payload;
    };
    for (std::uint8_t row = 0; row < BINDING_COUNT; ++row) {
        const auto& b = BINDINGS[row];
        auto stored = b.account_ref
                          ? oc::protect_continuity_text_with_store(w.db, w.store, b, plaintext_for(3, b))
                          : oc::protect_unbound_legacy_v2_with_store(w.db, w.store, b, plaintext_for(2, b));
        check(stored.has_value(), "a seed could not be sealed");
        const std::string v1 = seal_v1(b);
        for (const std::string& text : {*stored, v1}) {
            write(0x00, row, text);  // the stored text, the envelope's own binding
            write(0x08, row, text);  // the stored text, the row's binding
            // The envelope's JSON behind its prefix.
            const std::uint8_t form = text.starts_with(oc::FIELD_V3_PREFIX)   ? 1
                                      : text.starts_with(oc::FIELD_V2_PREFIX) ? 2
                                                                              : 3;
            const auto prefix = form == 1 ? oc::FIELD_V3_PREFIX : form == 2 ? oc::FIELD_V2_PREFIX : oc::CONTINUITY_V1_PREFIX;
            auto json = tc::base64url_decode(text.substr(prefix.size()));
            write(form, row, tc::as_text(*json));
        }
        write(0x04, row, "a plaintext to seal");
    }
    std::printf("wrote %d seeds to %s\n", written, folder.c_str());
}

// The envelope of a JSON text as the strict reader's value tree has it: the
// reference the one-pass envelope reader must agree with, member for member.
std::optional<oc::ProtectedEnvelope> envelope_from_tree(std::string_view text) {
    auto doc = talix::json::parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    oc::ProtectedEnvelope e;
    const auto int64 = [](const talix::json::Value& v) -> std::optional<std::int64_t> {
        if (v.is_number_unsigned()) {
            const auto n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(n);
        }
        if (v.is_number_integer()) return v.get<std::int64_t>();
        return std::nullopt;
    };
    const std::pair<const char*, std::string*> texts[] = {
        {"scope", &e.scope},         {"keyId", &e.key_id},   {"nonce", &e.nonce},       {"ciphertext", &e.ciphertext},
        {"recordId", &e.record_id},  {"domain", &e.domain},  {"deviceId", &e.device_id}, {"field", &e.field},
    };
    int required = 0;
    for (const auto& [name, value] : doc->items()) {
        if (name == "version" || name == "revision") {
            const auto n = int64(value);
            if (!n) return std::nullopt;
            (name == "version" ? e.version : e.revision) = *n;
            ++required;
            continue;
        }
        if (name == "accountRef") {
            if (value.is_string()) e.account_ref = value.get<std::string>();
            else if (!value.is_null()) return std::nullopt;
            continue;
        }
        bool known = false;
        for (const auto& [text_name, target] : texts) {
            if (name != text_name) continue;
            if (!value.is_string()) return std::nullopt;
            *target = value.get<std::string>();
            known = true;
            if (name != "scope") ++required;
        }
        if (!known) return std::nullopt;
    }
    if (required != 9) return std::nullopt;
    return e;
}

// Opens `stored` under `binding` both ways and checks whatever opens.
void open_and_check(const std::string& stored, oc::ContinuityFieldBinding binding) {
    World& w = world();
    const auto envelope = oc::decode_envelope_for_migration(stored);
    if (envelope) check(oc::is_continuity_protected(stored), "an envelope decoded from an unprotected text");

    if (!binding.account_ref) binding.account_ref = "account.42";
    const auto bound = oc::reveal_continuity_bytes_with_store(w.db, w.store, binding, stored);
    if (bound) {
        check(envelope && envelope->version == 3, "a text that is not v3 opened as v3");
        check(envelope->account_ref == binding.account_ref, "a v3 text opened for another account");
        check(envelope->key_id == ACTIVE_KEY_ID, "a text opened under a key that sealed nothing");
        check(tc::as_text(*bound) == plaintext_for(*envelope), "a v3 text opened to another plaintext");
    }

    binding.account_ref.reset();
    const auto unbound = oc::reveal_unbound_for_migration_with_store(w.db, w.store, binding, stored);
    if (unbound) {
        check(envelope && (envelope->version == 1 || envelope->version == 2), "a v3 text opened unbound");
        check(!envelope->account_ref, "an unbound text with an account opened");
        check(envelope->key_id == ACTIVE_KEY_ID, "a text opened under a key that sealed nothing");
        check(tc::as_text(*unbound) == plaintext_for(*envelope), "an unbound text opened to another plaintext");
    }
}

void seal_and_check(std::string_view plaintext, const oc::ContinuityFieldBinding& row) {
    World& w = world();
    auto v3_binding = row;
    if (!v3_binding.account_ref) v3_binding.account_ref = "account.42";
    auto v2_binding = row;
    v2_binding.account_ref.reset();

    const auto v3 = oc::protect_continuity_text_with_store(w.db, w.store, v3_binding, plaintext);
    check(v3.has_value(), "sealing as v3 failed");
    const auto v2 = oc::protect_unbound_legacy_v2_with_store(w.db, w.store, v2_binding, plaintext);
    check(v2.has_value(), "sealing as v2 failed");

    const auto v3_open = oc::reveal_continuity_bytes_with_store(w.db, w.store, v3_binding, *v3);
    check(v3_open && tc::as_text(*v3_open) == plaintext, "a v3 seal did not open to its plaintext");
    const auto v2_open = oc::reveal_unbound_for_migration_with_store(w.db, w.store, v2_binding, *v2);
    check(v2_open && tc::as_text(*v2_open) == plaintext, "a v2 seal did not open to its plaintext");

    check(!oc::reveal_unbound_for_migration_with_store(w.db, w.store, v2_binding, *v3),
          "a v3 seal opened unbound");
    check(!oc::reveal_continuity_bytes_with_store(w.db, w.store, v3_binding, *v2), "a v2 seal opened as v3");
    auto other = v3_binding;
    other.field += "x";
    check(!oc::reveal_continuity_bytes_with_store(w.db, w.store, other, *v3), "a v3 seal opened for another field");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    if (const char* folder = std::getenv("TALIX_FUZZ_WRITE_SEEDS")) {
        write_seeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t selector = data[0];
    const oc::ContinuityFieldBinding& row = BINDINGS[data[1] % BINDING_COUNT];
    const std::string_view payload(reinterpret_cast<const char*>(data + 2), size - 2);

    const unsigned form = selector & 7;
    if (form >= 4) {
        seal_and_check(payload, row);
        return 0;
    }
    std::string stored;
    switch (form) {
        case 0: stored = std::string(payload); break;
        case 1: stored = std::string(oc::FIELD_V3_PREFIX) + tc::base64url_encode(payload); break;
        case 2: stored = std::string(oc::FIELD_V2_PREFIX) + tc::base64url_encode(payload); break;
        default: stored = std::string(oc::CONTINUITY_V1_PREFIX) + tc::base64url_encode(payload); break;
    }

    if (form != 0) {
        auto reference = envelope_from_tree(payload);
        if (reference && reference->version != static_cast<std::int64_t>(4 - form)) reference.reset();
        const auto decoded = oc::decode_envelope_for_migration(stored);
        check(decoded.has_value() == reference.has_value(), "the envelope reader and the value tree disagree");
        if (decoded) check(*decoded == *reference, "the envelope reader read other members than the value tree");
    }

    oc::ContinuityFieldBinding binding = row;
    if ((selector & 0x08) == 0) {
        // The envelope's own members, so only the cryptography stands between
        // a changed envelope and its opening.
        const auto envelope = oc::decode_envelope_for_migration(stored);
        if (envelope) {
            binding = {envelope->revision, envelope->scope,      envelope->record_id,
                       envelope->domain,   envelope->field,      envelope->account_ref,
                       envelope->device_id};
        }
    }
    if (selector & 0x10) binding.revision.reset();
    if (selector & 0x20) binding.source_device_id.reset();
    open_and_check(stored, binding);
    return 0;
}
