#include "startup/progress.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/step_progress.h"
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

namespace {

std::string_view phase_name(StartupPhase phase) {
    switch (phase) {
        case StartupPhase::workspace: return "workspace";
        case StartupPhase::assistant: return "assistant";
        case StartupPhase::account: return "account";
        case StartupPhase::disk_full: return "disk_full";
        case StartupPhase::none: break;
    }
    return {};
}

}  // namespace

StartupProgress read_startup_progress() {
    StartupProgress out;
    const StartupPhase phase = g_phase.load(std::memory_order_acquire);
    if (phase == StartupPhase::none) return out;
    out.phase = phase_name(phase);
    // The check of the phone's data keeps its own count (it runs inside a
    // schema step, and is the longest of them).
    if (const auto check = ondova::crypto::continuity_check_progress(); check.running) {
        out.phase = "continuity_check";
        out.checked = check.checked;
        out.total = check.total;
        return out;
    }
    if (const auto step = step_progress::current()) {
        out.phase = step->step;
        out.checked = step->done;
        out.total = step->total;
    }
    return out;
}

}  // namespace talix::startup
