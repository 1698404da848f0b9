#include "velmarr/backends/usage.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "host_process/host_process.h"
#include "process/child.h"
#include "process/command.h"
#include "velmarr/backends/discovery.h"

namespace talix::velmarr {
namespace {

constexpr std::chrono::seconds CODEX_USAGE_DEADLINE{12};
// One app-server line longer than this is dropped unread.
constexpr std::size_t CODEX_LINE_LIMIT = 4 * 1024 * 1024;

std::uint8_t rounded_percent(double x) {
    const double r = std::round(x);
    if (!(r > 0)) return 0;
    if (r >= 100) return 100;
    return static_cast<std::uint8_t>(r);
}

std::optional<std::uint64_t> whole_seconds(const json::Value* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    const double d = std::trunc(value->get<double>());
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

std::optional<std::uint64_t> non_negative_integer(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    return std::nullopt;
}

ModelUsage snapshot_row(std::string_view runtime, std::optional<std::string> model, const json::Value& window,
                        double x) {
    ModelUsage row;
    row.runtime = std::string(runtime);
    row.model_id = std::move(model);
    row.remaining_percent = rounded_percent(x);
    row.used_percent = rounded_percent(100 - x);
    const json::Value* label = object_member(window, "label");
    row.window_label = label && label->is_string() ? label->get<std::string>() : std::string("Usage");
    row.resets_at = whole_seconds(object_member(window, "resets_at"));
    return row;
}

Result<void> write_message(int fd, const json::Value& message) {
    auto text = json::write_compact(message);
    if (!text) return fail(text.error());
    *text += '\n';
    std::size_t written = 0;
    while (written < text->size()) {
        const ssize_t n = ::write(fd, text->data() + written, text->size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(process::os_error_text(errno));
        written += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

json::Ordered usage_json(const ModelUsage& row) {
    json::Ordered out = json::Ordered::object();
    out["runtime"] = row.runtime;
    if (row.model_id) out["modelId"] = *row.model_id;
    out["usedPercent"] = row.used_percent;
    out["remainingPercent"] = row.remaining_percent;
    out["windowLabel"] = row.window_label;
    if (row.resets_at) out["resetsAt"] = *row.resets_at;
    if (row.resets_at_label) out["resetsAtLabel"] = *row.resets_at_label;
    return out;
}

json::Ordered usage_list_json(const std::vector<ModelUsage>& rows) {
    json::Ordered out = json::Ordered::array();
    for (const ModelUsage& row : rows) out.push_back(usage_json(row));
    return out;
}

void merge_usage_rows(std::vector<ModelUsage>& rows, std::vector<ModelUsage> incoming) {
    for (ModelUsage& row : incoming) {
        std::erase_if(rows, [&](const ModelUsage& old) {
            return old.runtime == row.runtime && old.model_id == row.model_id;
        });
        rows.push_back(std::move(row));
    }
}

std::vector<ModelUsage> usage_from_shared_snapshot(const json::Value& snapshot) {
    std::vector<ModelUsage> rows;
    const json::Value* runtimes = object_member(snapshot, "runtimes");
    for (auto [name, runtime] : {std::pair<std::string_view, std::string_view>{"Claude", "claude-code"},
                                 std::pair<std::string_view, std::string_view>{"Codex", "codex"}}) {
        const json::Value* tool = runtimes ? object_member(*runtimes, name) : nullptr;
        const json::Value* windows = tool ? object_member(*tool, "windows") : nullptr;
        if (windows == nullptr || !windows->is_array()) continue;
        const json::Value* model_window = nullptr;
        double model_x = 0;
        const json::Value* general_window = nullptr;
        double general_x = 0;
        for (const json::Value& window : *windows) {
            const json::Value* freshness = object_member(window, "freshness");
            const json::Value* remaining = object_member(window, "remaining_percent");
            if (!freshness || *freshness != "fresh" || !remaining || !remaining->is_number()) continue;
            const double x = remaining->get<double>();
            const json::Value* scope = object_member(window, "scope");
            const json::Value* label = object_member(window, "label");
            const bool is_model = name == "Claude" && scope && *scope == "model" && label && label->is_string() &&
                                  label->get_ref<const std::string&>().find("Fable") != std::string::npos;
            if (is_model) {
                if (model_window == nullptr || x < model_x) {
                    model_window = &window;
                    model_x = x;
                }
            } else if (scope && *scope == "general") {
                if (general_window == nullptr || x < general_x) {
                    general_window = &window;
                    general_x = x;
                }
            }
        }
        if (model_window) rows.push_back(snapshot_row(runtime, "claude-fable-5", *model_window, model_x));
        if (general_window) rows.push_back(snapshot_row(runtime, std::nullopt, *general_window, general_x));
    }
    return rows;
}

std::optional<std::uint8_t> usage_remaining_for_runtime(const std::vector<ModelUsage>& rows, RuntimeKind kind) {
    const std::string_view id = runtime_id(kind);
    std::optional<std::uint8_t> wide;
    std::optional<std::uint8_t> any;
    for (const ModelUsage& row : rows) {
        if (row.runtime != id) continue;
        any = any ? std::min(*any, row.remaining_percent) : row.remaining_percent;
        if (!row.model_id) wide = wide ? std::min(*wide, row.remaining_percent) : row.remaining_percent;
    }
    return wide ? wide : any;
}

std::optional<std::uint8_t> usage_remaining_for_model(const std::vector<ModelUsage>& rows, std::string_view model_id) {
    std::optional<std::uint8_t> model_part;
    for (const ModelUsage& row : rows) {
        if (row.model_id == model_id) {
            model_part = model_part ? std::min(*model_part, row.remaining_percent) : row.remaining_percent;
        }
    }
    std::optional<std::uint8_t> tool_part;
    if (auto kind = runtime_for_model(model_id)) {
        for (const ModelUsage& row : rows) {
            if (row.runtime == runtime_id(*kind) && !row.model_id) {
                tool_part = tool_part ? std::min(*tool_part, row.remaining_percent) : row.remaining_percent;
            }
        }
    }
    if (model_part && tool_part) return std::min(*model_part, *tool_part);
    return model_part ? model_part : tool_part;
}

std::vector<std::string> quota_lines(const std::vector<ModelUsage>& rows, const std::optional<std::string>& extra) {
    std::vector<std::string> lines;
    for (RuntimeKind kind : {RuntimeKind::ClaudeCode, RuntimeKind::Codex, RuntimeKind::GrokCli}) {
        const std::string_view name = display_name(discovery_kind(kind));
        if (auto remaining = usage_remaining_for_runtime(rows, kind)) {
            lines.push_back(fmt::format("{}: {}% remaining", name, *remaining));
        } else {
            lines.push_back(fmt::format("{}: NOT REPORTED", name));
        }
    }
    if (extra) lines.push_back(*extra);
    return lines;
}

std::string codex_window_label(std::optional<std::uint64_t> minutes) {
    if (!minutes) return "Current allowance";
    const std::uint64_t m = *minutes;
    if (m <= 360) return fmt::format("{}-hour", (m + 30) / 60);
    if (m <= 1439) return fmt::format("{}-minute", m);
    if (m <= 8639) return fmt::format("{}-day", (m + 720) / 1440);
    return "Weekly";
}

std::vector<ModelUsage> codex_usage_from_answer(const json::Value& answer) {
    const json::Value* result = object_member(answer, "result");
    const json::Value* limits = result ? object_member(*result, "rateLimits") : nullptr;
    if (limits == nullptr) return {};
    const json::Value* chosen = nullptr;
    std::uint64_t chosen_used = 0;
    for (const char* name : {"primary", "secondary"}) {
        const json::Value* window = object_member(*limits, name);
        if (window == nullptr || window->is_null()) continue;
        auto used = non_negative_integer(object_member(*window, "usedPercent"));
        if (!used) continue;
        const std::uint64_t capped = std::min<std::uint64_t>(*used, 100);
        if (chosen == nullptr || capped >= chosen_used) {
            chosen = window;
            chosen_used = capped;
        }
    }
    if (chosen == nullptr) return {};
    ModelUsage row;
    row.runtime = "codex";
    row.used_percent = static_cast<std::uint8_t>(chosen_used);
    row.remaining_percent = static_cast<std::uint8_t>(100 - chosen_used);
    row.window_label = codex_window_label(non_negative_integer(object_member(*chosen, "windowDurationMins")));
    row.resets_at = non_negative_integer(object_member(*chosen, "resetsAt"));
    return {row};
}

Result<std::vector<ModelUsage>> probe_codex_usage() {
    auto program = resolve_binary(RuntimeKind::Codex);
    if (!program) return fail("Codex CLI is not installed or not on PATH.");
    const char* path = std::getenv("PATH");
    process::Command command = host_process::host_command_with_path(
        *program, path ? std::optional<std::string_view>(path) : std::nullopt);
    command.args({"app-server", "--stdio"});
    command.set_stdin(process::Stdio::pipe());
    command.set_stdout(process::Stdio::pipe());
    command.set_stderr(process::Stdio::null());
    auto child = command.spawn();
    if (!child) return fail("Codex usage probe could not start: " + child.error());
    UniqueFd in = child->take_stdin();
    UniqueFd out = child->take_stdout();
    // Whatever happens next, the server is stopped and reaped: the Child
    // kills its group when it goes out of scope.
    if (!in) return fail("Codex usage probe did not expose stdin.");
    if (!out) return fail("Codex usage probe did not expose stdout.");

    json::Value initialize = {{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "initialize"},
                              {"params", {{"clientInfo", {{"name", "talix-os"}, {"title", "TALIX OS"}, {"version", "0.2.50"}}}}}};
    TRY(write_message(in.get(), initialize));

    const auto deadline = std::chrono::steady_clock::now() + CODEX_USAGE_DEADLINE;
    bool followed_up = false;
    std::string buffer;
    bool discarding = false;
    char chunk[8192];
    while (true) {
        // Whole lines already read first.
        std::size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            if (discarding) {
                discarding = false;
                continue;
            }
            auto message = json::parse_strict(line);
            if (!message) continue;
            const json::Value* id = object_member(*message, "id");
            const auto number = non_negative_integer(id);
            if (number == 1u && !followed_up) {
                TRY(write_message(in.get(), json::Value{{"jsonrpc", "2.0"}, {"method", "initialized"},
                                                        {"params", json::Value::object()}}));
                TRY(write_message(in.get(), json::Value{{"jsonrpc", "2.0"},
                                                        {"id", 2},
                                                        {"method", "account/rateLimits/read"},
                                                        {"params", json::Value::object()}}));
                followed_up = true;
            } else if (number == 2u) {
                in.reset();
                (void)child->kill_group();
                return codex_usage_from_answer(*message);
            }
        }
        if (buffer.size() > CODEX_LINE_LIMIT) {
            buffer.clear();
            discarding = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        pollfd pfd{out.get(), POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(1, wait)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::read(out.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server closed its output
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    in.reset();
    (void)child->kill_group();
    return fail("Codex usage probe timed out.");
}

const json::Value* object_member(const json::Value& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace talix::velmarr
