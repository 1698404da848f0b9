// SensitiveFieldCipher: how domain modules seal and open JSON columns as v3
// protected text, and TalixSensitiveFieldCipher, its implementation over a
// ContinuityKeyStore that the caller owns and keeps alive. The cipher holds
// no other state; any thread may use it with a connection that thread is
// using. Errors are the fixed sentences of ondova/crypto/errors.h. A command
// that seals or opens several values builds the cipher over an
// OperationKeyCache of its own, so that it reads each key from the keyring
// once and drops it when the command ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "ondova/crypto/key_store.h"
#include "ondova/crypto/protected_field.h"

namespace talix::ondova::crypto {

class SensitiveFieldCipher {
public:
    virtual ~SensitiveFieldCipher() = default;

    // The v3 protected text of the value's compact JSON (members in
    // ascending order of their names).
    [[nodiscard]] virtual Result<std::string> protect_json(storage::Connection& db,
                                                           const ContinuityFieldBinding& binding,
                                                           const nlohmann::json& value) = 0;
    // The opened text of a v3 value (which must be UTF-8). Plaintext comes back
    // unchanged only in a database the at-rest migration has not reached yet
    // (no ondova_continuity_crypto_migration_state table); after it, plaintext
    // in a sealed column is refused with VERIFICATION_FAILED.
    [[nodiscard]] virtual Result<std::string> reveal_text(storage::Connection& db,
                                                          const ContinuityFieldBinding& binding,
                                                          std::string_view stored) = 0;
    // reveal_text parsed as exactly one JSON value.
    [[nodiscard]] virtual Result<nlohmann::json> reveal_json(storage::Connection& db,
                                                             const ContinuityFieldBinding& binding,
                                                             std::string_view stored) = 0;
};

class TalixSensitiveFieldCipher final : public SensitiveFieldCipher {
public:
    explicit TalixSensitiveFieldCipher(ContinuityKeyStore& store) : m_store(store) {}
    // Opens with the keys `opened` holds (one read of many values); seals
    // through its store.
    explicit TalixSensitiveFieldCipher(OpenedDataKeys& opened) : m_store(opened.store()), m_opened(&opened) {}

    [[nodiscard]] Result<std::string> protect_json(storage::Connection& db, const ContinuityFieldBinding& binding,
                                                   const nlohmann::json& value) override;
    [[nodiscard]] Result<std::string> reveal_text(storage::Connection& db, const ContinuityFieldBinding& binding,
                                                  std::string_view stored) override;
    [[nodiscard]] Result<nlohmann::json> reveal_json(storage::Connection& db, const ContinuityFieldBinding& binding,
                                                     std::string_view stored) override;

private:
    ContinuityKeyStore& m_store;
    OpenedDataKeys* m_opened = nullptr;
};

// Sets object[member] to value when the value is present and the object has
// no such member or holds null there; otherwise leaves the object unchanged.
void merge_legacy_value(nlohmann::json& object, std::string_view member, std::optional<nlohmann::json> value);

}  // namespace talix::ondova::crypto
