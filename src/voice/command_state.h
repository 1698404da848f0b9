// The managed voice state. Voice is not built yet, so `production` gives no
// state and start-up registers none. Any thread.
#pragma once

#include <filesystem>
#include <memory>

namespace talix::voice {

class VoiceCommandState {
public:
    // The voice state over the workspace at `root`; null while voice is not
    // built. Cannot fail.
    static std::shared_ptr<VoiceCommandState> production(const std::filesystem::path& root);
};

}  // namespace talix::voice
