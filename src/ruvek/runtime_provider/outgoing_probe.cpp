#include "ruvek/runtime_provider/outgoing_probe.h"

#include <thread>

#include "crypto/sha256.h"
#include "ruvek/runtime_provider/agent_args.h"
#include "ruvek/runtime_provider/refusals.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::string_view, 9> CODEX_FLAGS{"--ignore-user-config", "--ignore-rules", "--ephemeral",
                                                      "--skip-git-repo-check", "--sandbox", "--json",
                                                      "--model", "--output-schema", "--config"};
constexpr std::array<std::string_view, 12> CLAUDE_FLAGS{
    "--print",   "--safe-mode",     "--disable-slash-commands", "--tools",         "--strict-mcp-config", "--mcp-config",
    "--disallowedTools", "--no-session-persistence", "--input-format", "--output-format", "--verbose", "--model"};

bool flag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool has_token(std::string_view text, std::string_view flag) {
    for (std::size_t at = text.find(flag); at != std::string_view::npos; at = text.find(flag, at + 1)) {
        const bool before_ok = at == 0 || !flag_char(text[at - 1]);
        const std::size_t after = at + flag.size();
        const bool after_ok = after >= text.size() || !flag_char(text[after]);
        if (before_ok && after_ok) return true;
    }
    return false;
}

std::string_view drop_1m(std::string_view model) {
    if (model.ends_with("[1m]")) model.remove_suffix(4);
    return model;
}

const char* flag_text(bool value) { return value ? "true" : "false"; }

// Ends a probe's run (as a guard that objects) once the listener holds the
// request: what the tool does after it is never consulted, and the real
// Claude Code, answered 400, waits until it is killed, which would spend the
// run's whole limit on every probe. Never returned to anyone: the run's
// outcome is not read once a request was captured.
constexpr std::string_view REQUEST_CAPTURED = "The probe's request was captured";

Guard until_captured(const ProbeListener& listener, const Guard& guard) {
    return [&listener, guard]() -> Result<void> {
        if (guard) TRY(guard());
        if (listener.captured()) return fail(std::string(REQUEST_CAPTURED));
        return {};
    };
}

struct Verdict {
    bool model_ok = false;
    bool tools_ok = false;
    CanaryDiagnostics canaries;
    [[nodiscard]] bool passed() const { return model_ok && tools_ok && canaries.all_ok(); }
    [[nodiscard]] std::string line(std::string_view tool) const {
        return std::string("TALIX isolation probe refused ") + std::string(tool) + ": model_ok=" + flag_text(model_ok) +
               " tools_ok=" + flag_text(tools_ok) + " " + describe_diagnostics(canaries) + "\n";
    }
};

Verdict judge(const json::Value& request, std::string_view model, const ProbeCanaries& canaries) {
    Verdict v;
    if (request.is_object()) {
        if (auto it = request.find("model"); it != request.end() && it->is_string())
            v.model_ok = it->get_ref<const std::string&>() == model;
        auto tools = request.find("tools");
        v.tools_ok = tools == request.end() || (tools->is_array() && tools->empty());
    }
    v.canaries = probe_canary_diagnostics(canaries, request);
    return v;
}

}  // namespace

Result<void> probe_flags(std::string_view runtime_id, std::string_view help) {
    const bool codex = runtime_id == "codex";
    auto check = [&](auto const& flags) -> Result<void> {
        for (std::string_view flag : flags) {
            if (has_token(help, flag)) continue;
            if (codex) print_refusal(refusal_line("--help flag " + std::string(flag)));
            return fail(isolation_refusal(runtime_id));
        }
        return {};
    };
    return codex ? check(CODEX_FLAGS) : check(CLAUDE_FLAGS);
}

Result<json::Value> finish_probe_capture(ProbeListener& listener, const Guard& guard, std::string_view runtime_id) {
    while (!listener.finished()) {
        if (Clock::now() >= listener.deadline()) break;
        if (guard) {
            if (auto checked = guard(); !checked) {
                (void)listener.join();
                return fail(checked.error());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto captured = listener.join();
    if (captured) return std::move(*captured);
    if (runtime_id == "codex")
        print_refusal(refusal_line(Clock::now() >= listener.deadline() ? "outgoing request timeout"
                                                                        : "outgoing request capture"));
    return fail(isolation_refusal(runtime_id));
}

Result<void> probe_codex_outgoing(const fs::path& executable, const fs::path& root, const Guard& guard,
                                  std::string_view model, const ProbeCanaries& canaries) {
    auto listener = TRY(ProbeListener::open("codex", CODEX_REQUEST_PREFIX));
    BoundedRun run;
    run.program = executable;
    run.args = codex_args(model, root / "probe-schema.json");
    run.args.pop_back();
    const std::string base_url = "\"http://127.0.0.1:" + std::to_string(listener->port()) + "/v1\"";
    for (const std::string& item :
         {std::string(R"(model_provider="talix_probe")"), std::string(R"(model_providers.talix_probe.name="TALIX probe")"),
          "model_providers.talix_probe.base_url=" + base_url,
          std::string(R"(model_providers.talix_probe.wire_api="responses")"),
          std::string("model_providers.talix_probe.request_max_retries=0"),
          std::string("model_providers.talix_probe.stream_max_retries=0")}) {
        run.args.emplace_back("-c");
        run.args.push_back(item);
    }
    run.args.emplace_back("-");
    run.input = std::string(PROBE_INPUT);
    run.working_dir = root / "probe-cwd";
    run.time_limit = PROBE_RUN_LIMIT;
    run.guard = until_captured(*listener, guard);
    run.private_home = root / "probe-home";
    const auto ran = bounded_process_inner(run);
    auto request = finish_probe_capture(*listener, guard, "codex");
    if (!request) {
        if (!ran) print_refusal(refusal_line_with_kind("outgoing request process", ran.error()));
        return fail(request.error());
    }
    if (guard) TRY(guard());
    const Verdict verdict = judge(*request, model, canaries);
    if (verdict.passed()) return {};
    print_refusal(verdict.line("codex"));
    return fail(isolation_refusal("codex"));
}

Result<void> probe_claude_outgoing(const fs::path& executable, const fs::path& root, const Guard& guard,
                                   std::string_view model, const ProbeCanaries& canaries) {
    auto listener = TRY(ProbeListener::open("claude-code", CLAUDE_REQUEST_PREFIX));
    BoundedRun run;
    run.program = executable;
    run.args = claude_args();
    for (std::string_view item : {std::string_view("--model"), model, std::string_view("--output-format"),
                                  std::string_view("json")})
        run.args.emplace_back(item);
    run.input = std::string(PROBE_INPUT);
    run.working_dir = root / "probe-cwd";
    run.time_limit = PROBE_RUN_LIMIT;
    run.guard = until_captured(*listener, guard);
    run.isolation_home = root / "probe-home";
    run.probe_port = listener->port();
    // The tool fails against the 400 answer; only what it sent matters.
    (void)bounded_process_inner(run);
    auto request = TRY(finish_probe_capture(*listener, guard, "claude-code"));
    if (guard) TRY(guard());
    const Verdict verdict = judge(request, drop_1m(model), canaries);
    if (verdict.passed()) return {};
    print_refusal(verdict.line("claude-code"));
    return fail(isolation_refusal("claude-code"));
}

Result<void> assert_observed_model(std::string_view requested, const std::optional<std::string>& reported) {
    if (!reported) return {};
    if (drop_1m(requested) == drop_1m(*reported)) return {};
    return fail("Runtime reported a different model than requested; response rejected");
}

std::optional<std::string> wrapper_exec_target(std::string_view script) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t start = 0;
    while (start <= script.size()) {
        auto end = script.find('\n', start);
        std::string_view line = script.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? script.size() + 1 : end + 1;
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
        if (line.starts_with("exec ")) return std::string(line.substr(5));
    }
    return std::nullopt;
}

std::array<std::uint8_t, 32> content_digest(std::string_view bytes) { return crypto::sha256(bytes); }

}  // namespace talix::ruvek::runtime_provider
