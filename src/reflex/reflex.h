// What the reflex gates stand on and what the user sees of them: the gate
// configuration (system/reflex-config.json), the Pel API key (only in the OS
// keyring), the call log (system/reflex.jsonl, one record per remote call,
// rotated at a size) and the diagnostics. Nothing is held in memory between
// calls: every operation reads the file, the keyring and the log afresh.
// Any thread; no locks (appends are single writes in append mode).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::reflex {

inline constexpr std::string_view KEY_SERVICE = "TALIX_OS_TYPESAFE_PEL";
inline constexpr std::string_view KEY_USER = "user_api_key";
inline constexpr std::string_view DEFAULT_MODEL = "pel-latest";
inline constexpr double COST_PER_INPUT_TOKEN_USD = 0.042 / 1'000'000;
// The log is renamed to reflex.jsonl.1 (replacing an older one) before an
// append would take it past this size, so the two files stay bounded.
inline constexpr std::uint64_t CALL_LOG_ROTATE_BYTES = 8 * 1024 * 1024;
// A log line longer than this is not a record this program wrote.
inline constexpr std::size_t CALL_LOG_MAX_LINE_BYTES = 1024 * 1024;

// The gate thresholds, in ascending order of their names.
inline constexpr std::array<std::pair<std::string_view, double>, 13> GATE_THRESHOLDS = {{
    {"ABSENT", 0.35},        {"ADDRESSED_FILMING", 0.7}, {"ADDRESSED_ROOM", 0.8}, {"BACKED", 0.4},
    {"CLAIM", 0.7},          {"COMPLETE_FIRE", 0.85},    {"FOUND", 0.7},          {"LANE_ACT", 0.7},
    {"LANE_CLARIFY", 0.5},   {"NAMED_OPEN", 0.7},        {"NARRATING_QUIET", 0.6}, {"NOTE_KEEP", 0.4},
    {"STAKES_CONFIRM", 0.5},
}};

struct Config {
    bool enabled = false;
    std::string model = std::string(DEFAULT_MODEL);
    bool filming_mode = false;
};

struct Call {
    std::string at;  // RFC 3339 UTC, "Z"
    std::string purpose;
    std::string model;
    std::uint64_t ms = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double cost_usd = 0;
    json::Value state;
    json::Value questions;
    json::Value answers;  // null when the call failed
    std::optional<std::string> error;
    bool shadow = true;
    std::optional<std::string> old_rule;
    std::optional<std::string> candidate_rule;
    std::optional<std::string> comparison;
};

struct Diag {
    bool key_present = false;
    std::optional<std::string> key_suffix;
    bool enabled = false;
    std::string model;
    bool filming_mode = false;
    std::uint64_t calls_today = 0;
    std::uint64_t tokens_today = 0;
    std::uint64_t input_tokens_today = 0;
    double cost_usd_today = 0;
    std::optional<std::uint64_t> p50_ms;
    std::optional<std::uint64_t> p95_ms;
};

std::filesystem::path config_path(const std::filesystem::path& root);
std::filesystem::path call_log_path(const std::filesystem::path& root);

// The defaults when the file is missing, unreadable or malformed.
Config read_config(const std::filesystem::path& root);
[[nodiscard]] Result<Config> parse_config(std::string_view text);
std::string config_json(const Config& config);

// A record of the call log; unknown keys skipped, array form accepted.
[[nodiscard]] Result<Call> parse_call(std::string_view line);
std::string call_json(const Call& call);
json::Ordered call_value(const Call& call);

// The records in file order; an unreadable or malformed line is skipped.
std::vector<Call> read_calls(const std::filesystem::path& root);
// Appends one record with one write (0600), rotating the log first when the
// record would take it past CALL_LOG_ROTATE_BYTES.
[[nodiscard]] Result<void> append_call(const std::filesystem::path& root, const Call& call);

// The Pel key, trimmed; none when absent, blank or the keyring fails.
std::optional<std::string> key();

Diag diag(const std::filesystem::path& root);
std::string diag_json(const Diag& diag);

// The operations behind the commands (also called by the local control
// channel): each resolves the workspace root itself.
[[nodiscard]] Result<Diag> reflex_config();
[[nodiscard]] Result<Diag> reflex_diag();
[[nodiscard]] Result<std::vector<Call>> reflex_log(std::uint64_t n);
[[nodiscard]] Result<Diag> reflex_set_key(std::string_view api_key);
[[nodiscard]] Result<Diag> reflex_clear_key();
[[nodiscard]] Result<Diag> reflex_save_config(bool enabled, std::string_view model, bool filming_mode);

// 1 to 80 ASCII letters, digits, ".", "_" or "-".
bool is_valid_model_id(std::string_view model);

}  // namespace talix::reflex
