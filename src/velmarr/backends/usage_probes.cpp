#include "velmarr/backends/usage_probes.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/unicode.h"
#include "host_process/host_process.h"
#include "process/capture.h"
#include "process/command.h"
#include "process/lossy_utf8.h"
#include "velmarr/backends/discovery.h"

namespace talix::velmarr {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::chrono::seconds CLAUDE_USAGE_DEADLINE{20};
constexpr std::chrono::seconds GROK_USAGE_DEADLINE{25};
constexpr std::chrono::seconds GROK_RECORD_FRESH{120};
constexpr std::chrono::milliseconds GROK_POLL{200};
constexpr std::size_t GROK_LOG_TAIL = 524288;
constexpr std::size_t CLAUDE_OUTPUT_CAP = 4 * 1024 * 1024;

const RE2& week_pattern() {
    static const RE2* const pattern = [] {
        RE2::Options options;
        options.set_log_errors(false);
        auto* compiled = new RE2(
            R"((?m)^Current week \((all models|Fable)\):[\t-\r\x{85}\p{Z}]*([0-9]{1,3})% used[\t-\r\x{85}\p{Z}]*)"
            "\u00b7"
            R"([\t-\r\x{85}\p{Z}]*resets[\t-\r\x{85}\p{Z}]*(.+)$)",
            options);
        if (!compiled->ok()) {
            std::fprintf(stderr, "velmarr: week pattern does not compile: %s\n", compiled->error().c_str());
            std::abort();
        }
        return compiled;
    }();
    return *pattern;
}

bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::vector<ModelUsage> parse_claude_usage_report(std::string_view report) {
    std::vector<ModelUsage> rows;
    re2::StringPiece input(report.data(), report.size());
    re2::StringPiece scope;
    re2::StringPiece percent;
    re2::StringPiece resets;
    while (RE2::FindAndConsume(&input, week_pattern(), &scope, &percent, &resets)) {
        unsigned value = 0;
        std::from_chars(percent.data(), percent.data() + percent.size(), value);
        if (value > 255) continue;
        ModelUsage row;
        row.runtime = "claude-code";
        if (scope == "Fable") row.model_id = "claude-fable-5";
        row.used_percent = static_cast<std::uint8_t>(std::min(value, 100u));
        row.remaining_percent = static_cast<std::uint8_t>(100 - row.used_percent);
        row.window_label = fmt::format("Weekly {}", std::string_view(scope.data(), scope.size()));
        row.resets_at_label = std::string(unicode::trim_whitespace(std::string_view(resets.data(), resets.size())));
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<ModelUsage>> probe_claude_usage() {
    auto program = resolve_binary(RuntimeKind::ClaudeCode);
    if (!program) return fail("Claude Code CLI is not installed or not on PATH.");
    process::Command command = host_process::host_command(*program);
    command.args({"-p", "/usage", "--output-format", "json", "--tools", "", "--no-session-persistence"});
    command.set_stdin(process::Stdio::null());
    process::CaptureLimits limits;
    limits.stdout_cap = CLAUDE_OUTPUT_CAP;
    limits.stderr_cap = 64 * 1024;
    limits.deadline = std::chrono::steady_clock::now() + CLAUDE_USAGE_DEADLINE;
    limits.grace = std::chrono::milliseconds(200);
    auto captured = process::run_captured(command, limits);
    if (!captured) return fail("Claude usage probe could not start: " + captured.error());
    if (captured->timed_out) return fail("Claude usage probe timed out.");
    if (!captured->status.success()) return fail("Claude Code did not return a usage report.");
    if (captured->stdout_truncated) return fail("Claude usage report was not valid JSON: the report is too large");
    if (!unicode::is_valid_utf8(captured->stdout_bytes)) return fail("stream did not contain valid UTF-8");
    auto report = json::parse_strict(unicode::trim_whitespace(captured->stdout_bytes));
    if (!report) return fail("Claude usage report was not valid JSON: " + report.error());
    const json::Value* result = object_member(*report, "result");
    return parse_claude_usage_report(result && result->is_string() ? result->get_ref<const std::string&>() : "");
}

std::optional<Clock::time_point> parse_rfc3339(std::string_view text) {
    int year, month, day, hour, minute, second;
    if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::chrono::nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        long long value = 0;
        int scale = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (scale < 9) {
                value = value * 10 + (text[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        while (scale < 9) {
            value *= 10;
            ++scale;
        }
        fraction = std::chrono::nanoseconds(value);
    }
    int offset_minutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh, om;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    return Clock::time_point(std::chrono::sys_days(date).time_since_epoch()) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second) -
           std::chrono::minutes(offset_minutes) +
           std::chrono::duration_cast<Clock::duration>(fraction);
}

Result<std::string> read_grok_billing_log_tail(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("Grok CLI log could not be opened: {}", std::strerror(errno)));
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return fail("Grok CLI log could not be measured: the size is unknown");
    const std::streamoff start = size > static_cast<std::streamoff>(GROK_LOG_TAIL) ? size - GROK_LOG_TAIL : 0;
    in.seekg(start);
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return fail("Grok CLI log could not be read: read failed");
    return process::lossy_utf8(bytes);
}

std::optional<std::pair<Clock::time_point, json::Value>> newest_grok_billing_record(std::string_view tail) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < tail.size()) {
        const std::size_t end = tail.find('\n', start);
        std::string_view line = tail.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->find("billing: fetched credits config") == std::string_view::npos) continue;
        auto record = json::parse_strict(*it);
        if (!record) continue;
        const json::Value* ts = object_member(*record, "ts");
        if (ts == nullptr || !ts->is_string()) continue;
        if (auto when = parse_rfc3339(ts->get_ref<const std::string&>())) return std::make_pair(*when, std::move(*record));
    }
    return std::nullopt;
}

std::optional<ModelUsage> grok_usage_from_billing_record(const json::Value& record) {
    const json::Value* ctx = object_member(record, "ctx");
    const json::Value* config = ctx ? object_member(*ctx, "config") : nullptr;
    if (config == nullptr) return std::nullopt;
    double x = 0;
    if (const json::Value* used = object_member(*config, "creditUsagePercent"); used && used->is_number()) {
        x = std::round(used->get<double>());
    }
    ModelUsage row;
    row.runtime = "grok-cli";
    row.used_percent = static_cast<std::uint8_t>(x <= 0 ? 0 : x >= 100 ? 100 : x);
    row.remaining_percent = static_cast<std::uint8_t>(100 - row.used_percent);
    std::string tier = "Grok";
    if (const json::Value* t = object_member(*ctx, "subscriptionTier"); t && t->is_string()) {
        const std::string_view trimmed = unicode::trim_whitespace(t->get_ref<const std::string&>());
        if (!trimmed.empty()) tier = std::string(trimmed);
    }
    const json::Value* period = object_member(*config, "currentPeriod");
    const json::Value* type = period ? object_member(*period, "type") : nullptr;
    const bool weekly = type && type->is_string() && type->get_ref<const std::string&>().size() >= 6 &&
                        type->get_ref<const std::string&>().ends_with("WEEKLY");
    row.window_label = weekly ? "Weekly " + tier : tier;
    const json::Value* period_end = period ? object_member(*period, "end") : nullptr;
    const json::Value* reset = period_end ? period_end : object_member(*config, "billingPeriodEnd");
    if (reset && reset->is_string()) {
        if (auto when = parse_rfc3339(reset->get_ref<const std::string&>())) {
            const auto seconds = std::chrono::floor<std::chrono::seconds>(when->time_since_epoch()).count();
            row.resets_at = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
        }
    }
    return row;
}

Result<std::vector<ModelUsage>> probe_grok_usage() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("Grok CLI log location is unknown on this computer.");
    const std::filesystem::path log = std::filesystem::path(home) / ".grok" / "logs" / "unified.jsonl";

    std::optional<json::Value> fallback;
    if (auto tail = read_grok_billing_log_tail(log)) {
        if (auto record = newest_grok_billing_record(*tail)) {
            const auto age = Clock::now() - record->first;
            if (age >= Clock::duration::zero() && age < GROK_RECORD_FRESH) {
                if (auto row = grok_usage_from_billing_record(record->second)) return std::vector<ModelUsage>{*row};
            }
            fallback = std::move(record->second);
        }
    }
    auto program = resolve_discovery_binary(RuntimeDiscoveryKind::GrokCli);
    if (!program) return fail("Grok CLI is not installed or not on PATH.");
    const auto started = Clock::now();
    process::Command command = host_process::host_command(*program);
    command.arg("--no-alt-screen");
    command.set_stdin(process::Stdio::null()).set_stdout(process::Stdio::null()).set_stderr(process::Stdio::null());
    auto child = command.spawn();
    if (!child) return fail("Grok usage probe could not start: " + child.error());

    std::optional<ModelUsage> fresh;
    const auto deadline = std::chrono::steady_clock::now() + GROK_USAGE_DEADLINE;
    while (!fresh) {
        std::this_thread::sleep_for(GROK_POLL);
        if (auto tail = read_grok_billing_log_tail(log)) {
            if (auto record = newest_grok_billing_record(*tail); record && record->first >= started) {
                fresh = grok_usage_from_billing_record(record->second);
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    (void)child->kill_group();
    if (fresh) return std::vector<ModelUsage>{*fresh};
    if (fallback) {
        if (auto row = grok_usage_from_billing_record(*fallback)) return std::vector<ModelUsage>{*row};
    }
    return fail("Grok CLI did not record its weekly usage.");
}

}  // namespace talix::velmarr
