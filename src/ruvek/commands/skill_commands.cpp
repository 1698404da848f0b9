#include <string>
#include <utility>

#include "base/unicode.h"
#include "ruvek/commands/commands.h"
#include "ruvek/store/store.h"

namespace talix::ruvek::commands {

using store::RuvekStore;

Result<json::Ordered> save_ruvek_skill(RuvekCommandState& state, types::RuvekSkillInput input) {
    return state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        auto skill = TRY(store.save_skill(input));
        return types::to_json(skill);
    });
}

Result<void> delete_ruvek_skill(RuvekCommandState& state, std::string skill_id) {
    return state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<void> {
        return store.delete_skill(unicode::trim_whitespace(skill_id));
    });
}

Result<json::Ordered> export_ruvek_skills(RuvekCommandState& state) {
    return state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        std::string text = TRY(store.export_skills());
        return json::Ordered(std::move(text));
    });
}

Result<json::Ordered> import_ruvek_skills(RuvekCommandState& state, std::string payload) {
    return state.with_active_store([&](RuvekStore& store, const ActiveAccountAuthority&) -> Result<json::Ordered> {
        const auto skills = TRY(store.import_skills(payload));
        return types::to_json(skills);
    });
}

}  // namespace talix::ruvek::commands
