// The native skill commands' bodies: the account's nine skills with their
// doctrines as read now, a doctrine edit checked against the hash the
// editor loaded, and a skill switched on or off for the account. Store steps
// run in the store-step frame over the memory command state and the state
// store; doctrine files are found and the delegate status is built by the
// runtime, which hands both in. Any thread that holds none of those locks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "velmarr/state/state_store.h"

namespace talix::memory::commands {
class MemoryCommandState;
}

namespace talix::velmarr {

// What the skill list shows of delegation, the same on every entry.
struct SkillDelegateView {
    std::vector<std::string> connected_runtimes;
    std::string routing_summary;
    std::vector<std::string> usage_summary;
};

struct NativeSkillServices {
    // The installed doctrine file of a skill id ("The requested native
    // skill is not installed." for another id).
    std::function<Result<std::filesystem::path>(std::string_view skill_id)> skill_path;
    // The delegate status for the account's active model.
    std::function<SkillDelegateView(std::string_view active_model_id)> delegate_projection;
};

// The nine skills in table order, each {"id","name","enabled","source",
// "managedBy","triggerDescription","doctrineVersion","doctrineHash",
// "doctrinePath","markdown","connectedRuntimes","routingSummary",
// "usageSummary"}; the first unreadable doctrine fails the list.
[[nodiscard]] Result<json::Ordered> native_skills_for_active_account(memory::commands::MemoryCommandState& memory,
                                                                     StateStore& state,
                                                                     const NativeSkillServices& services);

// Replaces a skill's doctrine when `base_hash` is the hash of the doctrine
// as it is now; answers the skill as listed afterwards.
[[nodiscard]] Result<json::Ordered> update_native_skill(memory::commands::MemoryCommandState& memory,
                                                        StateStore& state, const NativeSkillServices& services,
                                                        std::string_view skill_id, std::string_view markdown,
                                                        std::string_view base_hash);

// Switches a skill for the signed-in account under `switch_lock` ("The
// native skill switch is unavailable." once broken); answers the skill as
// listed afterwards.
[[nodiscard]] Result<json::Ordered> set_native_skill_enabled(memory::commands::MemoryCommandState& memory,
                                                             StateStore& state, const NativeSkillServices& services,
                                                             PoisonableMutex& switch_lock, std::string_view skill_id,
                                                             bool enabled);

}  // namespace talix::velmarr
