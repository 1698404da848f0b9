#include "lib/account_session.h"

#include "velmarr/runtime.h"

namespace talix {

Result<void> validate_memory_account_session_during_transition(std::string_view) { return {}; }

void initialize_authenticated_account_knowledge(bool authenticated,
                                                const std::shared_ptr<velmarr::VelmarrRuntime>& runtime,
                                                std::vector<std::string>& lines) {
    if (!authenticated || !runtime) return;
    if (auto ensured = runtime->ensure_kelda_project_front_door(); !ensured)
        lines.push_back(std::string(FRONT_DOOR_LINE_PREFIX) + ensured.error());
}

}  // namespace talix
