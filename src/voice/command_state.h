// The managed voice state, one per process from start-up to exit, handed to
// every voice command: the workspace root, the voice credential store, the
// ElevenLabs client (none until one is built), the status-and-settings lock
// and the model-update lock, and the account-relay switch. Lock order: the
// settings lock, then the model lock, then the account transition lock
// (taken only briefly by the authority checks); never the other way round.
// Any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "base/poisonable_mutex.h"

namespace talix::voice::credentials {
class VoiceCredentialStore;
}
namespace talix::voice::client {
class ElevenLabsVoiceClient;
}

namespace talix::voice {

class VoiceCommandState {
public:
    VoiceCommandState(std::filesystem::path root, std::shared_ptr<credentials::VoiceCredentialStore> credentials,
                      bool account_relay_enabled, std::shared_ptr<client::ElevenLabsVoiceClient> elevenlabs = {});

    // The voice state over the workspace at `root`, with the vault's
    // credential store. Cannot fail.
    static std::shared_ptr<VoiceCommandState> production(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return m_root; }
    credentials::VoiceCredentialStore& credentials() const { return *m_credentials; }
    client::ElevenLabsVoiceClient& elevenlabs() const { return *m_elevenlabs; }
    PoisonableMutex& settings_lock() { return m_settings_lock; }
    PoisonableMutex& model_lock() { return m_model_lock; }
    bool account_relay_enabled() const { return m_account_relay_enabled; }

private:
    std::filesystem::path m_root;
    std::shared_ptr<credentials::VoiceCredentialStore> m_credentials;
    std::shared_ptr<client::ElevenLabsVoiceClient> m_elevenlabs;
    PoisonableMutex m_settings_lock;
    PoisonableMutex m_model_lock;
    bool m_account_relay_enabled;
};

}  // namespace talix::voice
