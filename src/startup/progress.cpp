#include "startup/progress.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "ondova/at_rest/verification.h"

namespace talix::startup {
namespace {

std::atomic<StartupPhase> g_phase{StartupPhase::none};

}  // namespace

void set_startup_phase(StartupPhase phase) { g_phase.store(phase, std::memory_order_release); }

void to_json(nlohmann::ordered_json& json, const StartupProgress& progress) {
    json = nlohmann::ordered_json::object();
    json["phase"] = progress.phase ? nlohmann::ordered_json(std::string(*progress.phase)) : nullptr;
    json["checked"] = progress.checked ? nlohmann::ordered_json(*progress.checked) : nullptr;
    json["total"] = progress.total ? nlohmann::ordered_json(*progress.total) : nullptr;
}

StartupProgress read_startup_progress() {
    StartupProgress out;
    if (g_phase.load(std::memory_order_acquire) != StartupPhase::workspace) return out;
    out.phase = "workspace";
    const auto check = ondova::crypto::continuity_check_progress();
    if (!check.running) return out;
    out.phase = "continuity_check";
    out.checked = check.checked;
    out.total = check.total;
    return out;
}

}  // namespace talix::startup
