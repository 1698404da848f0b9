#include "velmarr/backends/commands/skill_steps.h"

#include "base/unicode.h"
#include "memory/commands/lease.h"
#include "process/lossy_utf8.h"
#include "velmarr/backends/native_skills.h"
#include "velmarr/state/frame.h"

namespace talix::velmarr {
namespace {

constexpr std::string_view NOT_INSTALLED = "The requested native skill is not installed.";
constexpr std::string_view NOT_RELOADED = "The updated native skill could not be reloaded.";

Result<json::Ordered> entry_with_id(const json::Ordered& list, std::string_view id) {
    for (const auto& entry : list)
        if (entry["id"] == id) return entry;
    return fail(std::string(NOT_RELOADED));
}

}  // namespace

Result<json::Ordered> native_skills_for_active_account(memory::commands::MemoryCommandState& memory,
                                                       StateStore& state, const NativeSkillServices& services) {
    struct Settings {
        AccountSkillState skills;
        std::string active_model;
    };
    const Settings settings = TRY(with_store_step(memory, state, [](VelmarrStore& store, const std::string& account) -> Result<Settings> {
        return Settings{account_skill(store, account), account_model(store, account).active_model_id};
    }));
    const SkillDelegateView projection = services.delegate_projection(settings.active_model);
    json::Ordered list = json::Ordered::array();
    for (const auto& definition : native_skills::definitions()) {
        const std::filesystem::path path = TRY(services.skill_path(definition.id));
        const std::string markdown = TRY(read_native_skill(path));
        json::Ordered entry = json::Ordered::object();
        entry["id"] = definition.id;
        entry["name"] = definition.title;
        entry["enabled"] = skill_enabled(settings.skills.enabled_skills, settings.skills.delegate_enabled, definition.id);
        entry["source"] = "talix-native";
        entry["managedBy"] = "agent";
        entry["triggerDescription"] = definition.description;
        entry["doctrineVersion"] = definition.version;
        entry["doctrineHash"] = doctrine_hash(markdown);
        entry["doctrinePath"] = process::lossy_utf8(path.string());
        entry["markdown"] = markdown;
        entry["connectedRuntimes"] = projection.connected_runtimes;
        entry["routingSummary"] = projection.routing_summary;
        entry["usageSummary"] = projection.usage_summary;
        list.push_back(std::move(entry));
    }
    return list;
}

Result<json::Ordered> update_native_skill(memory::commands::MemoryCommandState& memory, StateStore& state,
                                          const NativeSkillServices& services, std::string_view skill_id,
                                          std::string_view markdown, std::string_view base_hash) {
    const std::string id = TRY(check_doctrine_edit(skill_id, markdown));
    const std::filesystem::path path = TRY(services.skill_path(id));
    TRY(with_store_step(memory, state, [&](VelmarrStore&, const std::string&) -> Result<void> {
        const std::string current = TRY(read_native_skill(path));
        TRY(check_doctrine_base(current, base_hash));
        return write_native_skill_atomically(path, markdown);
    }));
    const json::Ordered list = TRY(native_skills_for_active_account(memory, state, services));
    return entry_with_id(list, id);
}

Result<json::Ordered> set_native_skill_enabled(memory::commands::MemoryCommandState& memory, StateStore& state,
                                               const NativeSkillServices& services, PoisonableMutex& switch_lock,
                                               std::string_view skill_id, bool enabled) {
    const std::string id(unicode::trim_whitespace(skill_id));
    if (native_skills::definition(id) == nullptr) return fail(std::string(NOT_INSTALLED));
    auto held = TRY(switch_lock.lock("The native skill switch is unavailable."));
    TRY(with_store_step(memory, state, [&](VelmarrStore& store, const std::string& account) -> Result<void> {
        return change_with_snapshot(state.state_file(), store, [&](VelmarrStore& s) -> Result<void> {
            AccountSkillState& skills = account_skill_mut(s, account);
            set_skill_enabled(skills.enabled_skills, skills.delegate_enabled, id, enabled);
            return {};
        });
    }));
    const json::Ordered list = TRY(native_skills_for_active_account(memory, state, services));
    return entry_with_id(list, id);
}

}  // namespace talix::velmarr
