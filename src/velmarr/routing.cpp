#include "velmarr/routing.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "velmarr/backends/usage.h"

namespace talix::velmarr {

namespace {

constexpr RuntimeKind KINDS[] = {RuntimeKind::ClaudeCode, RuntimeKind::Codex, RuntimeKind::GrokCli};
constexpr std::string_view FABLE = "claude-fable-5";

// A known figure of 5% or less; an unknown one never is.
bool low(std::optional<std::uint8_t> remaining) { return remaining && *remaining < 6; }

bool runs_on(std::string_view model_id, RuntimeKind kind) {
    const auto found = runtime_for_model(model_id);
    return found && *found == kind;
}

std::string routing_summary(bool claude, bool codex, const std::vector<ModelUsage>& rows, std::string_view seated) {
    if (!claude && !codex) {
        return "No execution runtime is ready. Delegate remains available, but no lane can be assigned until a "
               "runtime connects.";
    }
    if (!codex) {
        return "Claude Code only: keep orchestration, bounded worker lanes, and review distinct inside the available "
               "Claude harness.";
    }
    if (!claude) {
        return "Codex only: keep orchestration, bounded worker lanes, and review distinct inside the available Codex "
               "harness.";
    }
    const bool claude_low = low(usage_remaining_for_runtime(rows, RuntimeKind::ClaudeCode));
    const bool codex_low = low(usage_remaining_for_runtime(rows, RuntimeKind::Codex));
    const bool fable_low = low(usage_remaining_for_model(rows, FABLE));
    if (claude_low && codex_low) {
        return "Both runtime reserves are protected at 5% remaining or less. Work solo unless the user explicitly "
               "authorizes reserve usage.";
    }
    if (claude_low) {
        return "Codex primary: Claude Code is in protected reserve. Use Ziz for orchestration and heavy coding; consume "
               "Claude only with explicit user intent.";
    }
    if (codex_low) {
        return "Claude primary: Codex is in protected reserve. Keep Fable in orchestration and use Opus for heavy coding "
               "when available; consume GPT only with explicit user intent.";
    }
    if (seated == FABLE) {
        if (fable_low) {
            return "Fable is in protected reserve. Use Ziz for orchestration and heavy coding; consume Fable only with "
                   "explicit user intent.";
        }
        return "Fable orchestrates and reviews; Ziz is the preferred heavy-coding seat when the current harness can "
               "select it.";
    }
    if (runs_on(seated, RuntimeKind::Codex)) {
        if (fable_low) {
            return "Ziz handles heavy coding; Fable is protected, so use another distinct reviewer or explicit "
                   "self-review unless the user authorizes Fable.";
        }
        return "Ziz handles heavy coding; Fable is the preferred independent judge for consequential work when the "
               "current harness can select it.";
    }
    return "Use the seated model as orchestrator, the highest-headroom capable coder for implementation, and the "
           "strongest available distinct reviewer.";
}

bool mentions_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto word : words) {
        if (text.find(word) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

json::Ordered delegate_status_json(const VelmarrDelegateStatus& status) {
    json::Ordered out = json::Ordered::object();
    out["enabled"] = status.enabled;
    out["readyRuntimeCount"] = status.ready_runtime_count;
    out["routingSummary"] = status.routing_summary;
    return out;
}

DelegateProjection project_delegate(const RuntimeAvailability& available, const std::optional<CachedUsage>& usage,
                                    bool enabled, std::string_view seated_model_id, std::uint64_t now) {
    DelegateProjection out;
    out.status.enabled = enabled;
    for (std::size_t i = 0; i < available.size(); ++i) {
        if (!available[i]) continue;
        ++out.status.ready_runtime_count;
        out.connected_runtimes.emplace_back(runtime_id(KINDS[i]));
    }
    static const std::vector<ModelUsage> none;
    const auto& rows = usage ? usage->rows : none;
    out.status.routing_summary = routing_summary(available[0], available[1], rows, seated_model_id);
    std::optional<std::string> observed;
    if (usage) {
        const std::uint64_t age = now > usage->captured_at_ms ? now - usage->captured_at_ms : 0;
        observed = fmt::format("Observed {} seconds ago", age / 1000);
    }
    out.usage_summary = quota_lines(rows, observed);
    return out;
}

DelegateProjection delegate_projection(VelmarrRuntime& runtime, bool enabled, std::string_view seated_model_id) {
    RuntimeAvailability available{};
    for (std::size_t i = 0; i < available.size(); ++i) {
        available[i] = runtime_available_for_target(runtime, KINDS[i]);
    }
    return project_delegate(available, cached_usage(runtime), enabled, seated_model_id, now_ms());
}

Result<std::string> select_model(const CodingSession& session, std::string_view text, bool claude, bool codex,
                                 const std::vector<ModelUsage>& rows) {
    if (session.model_policy != "adaptive") return session.model_id;
    if (!claude && !codex) return fail(std::string(NO_ADAPTIVE_RUNTIME));
    const bool claude_low = low(usage_remaining_for_runtime(rows, RuntimeKind::ClaudeCode));
    const bool codex_low = low(usage_remaining_for_runtime(rows, RuntimeKind::Codex));
    const bool fable_low = low(usage_remaining_for_model(rows, FABLE));
    const std::string message = unicode::ascii_lower(text);
    const bool session_on_codex = runs_on(session.model_id, RuntimeKind::Codex);
    const std::string codex_keep = session_on_codex ? session.model_id : std::string("gpt-5.6-ziz");

    if (mentions_any(message, {"quick", "small", "format", "rename", "typo", "one line", "one-line"})) {
        if (claude && !claude_low) return std::string("claude-haiku-4-5");
        if (codex && !codex_low) return std::string("gpt-5.6-luna");
    }
    if (mentions_any(message, {"audit", "review", "judge", "plan", "architect", "decide", "compare", "research",
                               "investigate", "diagnose", "risk"})) {
        if (claude && !claude_low && !fable_low) return std::string(FABLE);
        if (codex && !codex_low) return std::string("gpt-5.6-ziz");
        if (claude) return std::string("claude-opus-5");
        return codex_keep;
    }
    if (codex && !codex_low) return std::string("gpt-5.6-ziz");
    if (!claude) return codex_keep;
    if (!claude_low) return std::string("claude-opus-5");
    if (runs_on(session.model_id, RuntimeKind::ClaudeCode)) return session.model_id;
    if (session_on_codex) return codex ? session.model_id : std::string("claude-opus-5");
    return codex ? std::string("gpt-5.6-ziz") : std::string("claude-opus-5");
}

Result<std::string> selected_model_for_session(VelmarrRuntime& runtime, const CodingSession& session,
                                               std::string_view text) {
    if (session.model_policy != "adaptive") return session.model_id;
    const bool claude = runtime_available_for_target(runtime, RuntimeKind::ClaudeCode);
    const bool codex = runtime_available_for_target(runtime, RuntimeKind::Codex);
    auto usage = cached_usage(runtime);
    return select_model(session, text, claude, codex, usage ? usage->rows : std::vector<ModelUsage>{});
}

}  // namespace talix::velmarr
