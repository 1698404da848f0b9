#include "voice/command_state.h"

namespace talix::voice {

std::shared_ptr<VoiceCommandState> VoiceCommandState::production(const std::filesystem::path&) { return nullptr; }

}  // namespace talix::voice
