// Which native skill stays active in a session: the onboarding interview,
// the one-question interview and the improvement run ("onboard",
// "grill-me", "level-up") carry on over the following messages until the
// user says stop, asks for another skill or switches the skill off; every
// other skill applies to the message that asks for it. Pure functions over
// their arguments and the constant skill table; any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmarr/backends/native_skills.h"

namespace talix::velmarr {

// An account's skill settings as the state document keeps them.
struct SkillSettingsView {
    const std::map<std::string, bool>& enabled_skills;
    bool delegate_enabled = true;
};

// "onboard", "grill-me", "level-up".
[[nodiscard]] bool is_continuing_native_skill(std::string_view id);
// "onboard", "grill-me".
[[nodiscard]] bool is_interview_native_skill(std::string_view id);

// True when the message, trimmed and with A-Z lower-cased, is one of the
// twelve stop phrases ("stop", "i'm done", "end the interview", ...).
[[nodiscard]] bool native_skill_stop_requested(std::string_view message);

// The skill that stays active after one message: the candidate when it is
// a continuing skill, the message does not ask to stop and the account has
// it switched on; else none.
[[nodiscard]] std::optional<std::string> next_active_native_skill(const std::optional<std::string>& candidate,
                                                                  const SkillSettingsView& settings,
                                                                  std::string_view message);

// The skill that stays active after a queued batch (the turns' texts in
// queue order), starting from the session's current one.
[[nodiscard]] std::optional<std::string> queued_final_active_skill(const std::optional<std::string>& current,
                                                                   std::span<const std::string> texts,
                                                                   const SkillSettingsView& settings);

// The skill a queued batch asks for: the last explicit request, else the
// first natural one; none for an empty batch.
[[nodiscard]] const native_skills::NativeSkillDefinition* resolve_queued_native_skill(
    std::span<const std::string> texts);

// The interview a message selects directly: the resolved skill's id, else
// the given id, when it names an interview skill.
[[nodiscard]] std::optional<std::string> direct_interview_skill(const std::optional<std::string>& skill_id,
                                                                const native_skills::NativeSkillDefinition* resolved);

}  // namespace talix::velmarr
