#include "velmarr/interview_plan.h"

#include "velmarr/backends/native_skills.h"
#include "velmarr/backends/skill_activation.h"

namespace talix::velmarr {

std::vector<InterviewCheckpointEntry> queued_interview_checkpoint_plan(
    const std::optional<std::string>& active_skill_id, const std::vector<QueuedTurn>& batch) {
    std::optional<std::string> current;
    if (active_skill_id && is_interview_native_skill(*active_skill_id)) current = active_skill_id;
    std::vector<InterviewCheckpointEntry> plan;
    for (std::size_t index = 0; index < batch.size(); ++index) {
        const std::string& text = batch[index].text;
        if (native_skill_stop_requested(text)) {
            current.reset();
            continue;
        }
        const native_skills::NativeSkillDefinition* resolved = native_skills::resolve_explicit(text);
        if (resolved == nullptr) resolved = native_skills::resolve_natural(text);
        if (resolved != nullptr) {
            const std::string id(resolved->id);
            if (is_interview_native_skill(id)) {
                current = id;
                plan.push_back({id, index, true});
            } else {
                current.reset();
            }
            continue;
        }
        if (current) plan.push_back({*current, index, false});
    }
    return plan;
}

}  // namespace talix::velmarr
