#include "velmarr/backends/skill_activation.h"

#include <array>

#include "base/unicode.h"

namespace talix::velmarr {
namespace {

constexpr std::array<std::string_view, 12> STOP_PHRASES = {
    "stop",           "done",              "pause",              "im done",
    "i'm done",       "don't grill me",    "do not grill me",    "stop grilling me",
    "end the interview", "stop the interview", "pause the interview", "stop asking questions"};

const native_skills::NativeSkillDefinition* resolve(std::string_view text) {
    if (const auto* found = native_skills::resolve_explicit(text)) return found;
    return native_skills::resolve_natural(text);
}

bool switched_on(const SkillSettingsView& settings, std::string_view id) {
    return skill_enabled(settings.enabled_skills, settings.delegate_enabled, id);
}

}  // namespace

bool is_continuing_native_skill(std::string_view id) {
    return id == "onboard" || id == "grill-me" || id == "level-up";
}

bool is_interview_native_skill(std::string_view id) { return id == "onboard" || id == "grill-me"; }

bool native_skill_stop_requested(std::string_view message) {
    const std::string lowered = unicode::ascii_lower(unicode::trim_whitespace(message));
    for (const std::string_view phrase : STOP_PHRASES)
        if (lowered == phrase) return true;
    return false;
}

std::optional<std::string> next_active_native_skill(const std::optional<std::string>& candidate,
                                                    const SkillSettingsView& settings, std::string_view message) {
    if (!candidate || !is_continuing_native_skill(*candidate)) return std::nullopt;
    if (native_skill_stop_requested(message)) return std::nullopt;
    if (!switched_on(settings, *candidate)) return std::nullopt;
    return candidate;
}

std::optional<std::string> queued_final_active_skill(const std::optional<std::string>& current,
                                                     std::span<const std::string> texts,
                                                     const SkillSettingsView& settings) {
    std::optional<std::string> running;
    if (current && is_continuing_native_skill(*current)) running = current;
    for (const std::string& text : texts) {
        if (native_skill_stop_requested(text)) {
            running.reset();
            continue;
        }
        const auto* asked = resolve(text);
        if (!asked) continue;
        if (is_continuing_native_skill(asked->id))
            running = asked->id;
        else
            running.reset();
    }
    if (running && !switched_on(settings, *running)) return std::nullopt;
    return running;
}

const native_skills::NativeSkillDefinition* resolve_queued_native_skill(std::span<const std::string> texts) {
    const native_skills::NativeSkillDefinition* last_explicit = nullptr;
    for (const std::string& text : texts)
        if (const auto* found = native_skills::resolve_explicit(text)) last_explicit = found;
    if (last_explicit) return last_explicit;
    for (const std::string& text : texts)
        if (const auto* found = native_skills::resolve_natural(text)) return found;
    return nullptr;
}

std::optional<std::string> direct_interview_skill(const std::optional<std::string>& skill_id,
                                                  const native_skills::NativeSkillDefinition* resolved) {
    if (resolved) {
        if (is_interview_native_skill(resolved->id)) return resolved->id;
        return std::nullopt;
    }
    if (skill_id && is_interview_native_skill(*skill_id)) return skill_id;
    return std::nullopt;
}

}  // namespace talix::velmarr
