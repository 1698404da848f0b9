// The voice credential store: the one ElevenLabs entry of the API-key vault
// voice uses (read straight from `vault_entries` when the table exists), what
// its metadata allows and says, and the key itself loaded from the keyring
// for one request only. Opens its own connection per call; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "voice/types.h"

namespace talix::vault {
class VaultSecretStore;
}

namespace talix::voice::credentials {

struct VoiceCredentialMetadata {
    std::string credential_kind;
    std::string health_state;
    std::string quota_state;
    std::optional<std::string> quota_detail;
    std::string secret_service;
    std::string secret_ref;

    [[nodiscard]] bool is_verified_api_key() const;
    [[nodiscard]] VoiceCredentialSource source() const;
    [[nodiscard]] std::string health_message() const;
};

class VoiceCredentialStore {
public:
    virtual ~VoiceCredentialStore() = default;
    [[nodiscard]] virtual Result<std::optional<VoiceCredentialMetadata>> inspect(std::string_view owner_account_ref) = 0;
    // The key in memory that is wiped when the caller drops it.
    [[nodiscard]] virtual Result<SecretString> load_verified_api_key(std::string_view owner_account_ref) = 0;
};

class VaultVoiceCredentialStore final : public VoiceCredentialStore {
public:
    // `secrets` is the vault's keyring store; null uses the OS keyring.
    explicit VaultVoiceCredentialStore(std::filesystem::path root, std::shared_ptr<vault::VaultSecretStore> secrets = {});
    ~VaultVoiceCredentialStore() override;

    [[nodiscard]] static Result<std::optional<VoiceCredentialMetadata>> selected(const std::filesystem::path& root,
                                                                               std::string_view owner_account_ref);
    Result<std::optional<VoiceCredentialMetadata>> inspect(std::string_view owner_account_ref) override;
    Result<SecretString> load_verified_api_key(std::string_view owner_account_ref) override;

private:
    std::filesystem::path m_root;
    std::shared_ptr<vault::VaultSecretStore> m_secrets;
};

}  // namespace talix::voice::credentials

namespace talix::storage {
class Connection;
}

namespace talix::voice::metering {

// Creates `agent_voice_usage_monthly` when it is missing.
[[nodiscard]] Result<void> initialize_schema(::talix::storage::Connection& db);
// The UTC calendar month of now, "2026-03".
std::string current_period();
[[nodiscard]] Result<VoiceUsageStatus> read_usage(::talix::storage::Connection& db, std::string_view owner_account_ref,
                                                  std::string_view agent_id);
// One premium request and `characters` (negative adds none) in this month.
[[nodiscard]] Result<VoiceUsageStatus> record_premium_synthesis(::talix::storage::Connection& db,
                                                                std::string_view owner_account_ref,
                                                                std::string_view agent_id, std::int64_t characters);

}  // namespace talix::voice::metering
