#include "ondova/crypto/field_cipher.h"

#include "base/json.h"
#include "base/unicode.h"
#include "ondova/crypto/data_keys.h"
#include "ondova/crypto/errors.h"

namespace talix::ondova::crypto {

namespace {
// Created by the at-rest migration; from then on sealed columns hold no plaintext.
constexpr std::string_view MIGRATION_STATE_TABLE = "ondova_continuity_crypto_migration_state";
}  // namespace

Result<std::string> TalixSensitiveFieldCipher::protect_json(storage::Connection& db,
                                                            const ContinuityFieldBinding& binding,
                                                            const nlohmann::json& value) {
    auto text = json::write_compact(value);
    if (!text) return fail(std::string(STORAGE_UNAVAILABLE));
    return protect_continuity_text_with_store(db, m_store, binding, *text);
}

Result<std::string> TalixSensitiveFieldCipher::reveal_text(storage::Connection& db,
                                                           const ContinuityFieldBinding& binding,
                                                           std::string_view stored) {
    if (!is_continuity_protected(stored)) {
        if (TRY(table_exists(db, MIGRATION_STATE_TABLE))) return fail(std::string(VERIFICATION_FAILED));
        return std::string(stored);
    }
    auto bytes = TRY(m_opened != nullptr ? reveal_continuity_bytes_with_keys(db, *m_opened, binding, stored)
                                         : reveal_continuity_bytes_with_store(db, m_store, binding, stored));
    std::string text(bytes.begin(), bytes.end());
    if (!unicode::is_valid_utf8(text)) return fail(std::string(AUTHENTICATION_FAILED));
    return text;
}

Result<nlohmann::json> TalixSensitiveFieldCipher::reveal_json(storage::Connection& db,
                                                              const ContinuityFieldBinding& binding,
                                                              std::string_view stored) {
    auto text = TRY(reveal_text(db, binding, stored));
    // A value tree keeps the last of a repeated member, as every reader of
    // these columns does; refusing here would lock away text that another
    // module sealed verbatim.
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    auto value = json::parse_strict(text, options);
    if (!value) return fail(std::string(AUTHENTICATION_FAILED));
    return std::move(*value);
}

void merge_legacy_value(nlohmann::json& object, std::string_view member, std::optional<nlohmann::json> value) {
    if (!value || !object.is_object()) return;
    auto found = object.find(member);
    if (found == object.end()) {
        object.emplace(std::string(member), std::move(*value));
    } else if (found->is_null()) {
        *found = std::move(*value);
    }
}

}  // namespace talix::ondova::crypto
