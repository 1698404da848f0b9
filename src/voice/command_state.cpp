#include "voice/command_state.h"

#include "voice/client.h"
#include "voice/credentials.h"

namespace talix::voice {

VoiceCommandState::VoiceCommandState(std::filesystem::path root,
                                     std::shared_ptr<credentials::VoiceCredentialStore> credentials,
                                     bool account_relay_enabled,
                                     std::shared_ptr<client::ElevenLabsVoiceClient> elevenlabs)
    : m_root(std::move(root)),
      m_credentials(std::move(credentials)),
      m_elevenlabs(elevenlabs ? std::move(elevenlabs) : std::make_shared<client::HttpElevenLabsVoiceClient>()),
      m_account_relay_enabled(account_relay_enabled) {}

// Velmarr's premium voice goes through the signed-in account's voice relay.
std::shared_ptr<VoiceCommandState> VoiceCommandState::production(const std::filesystem::path& root) {
    return std::make_shared<VoiceCommandState>(root, std::make_shared<credentials::VaultVoiceCredentialStore>(root),
                                               true);
}

}  // namespace talix::voice
