#include "reflex/reflex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "keyring/credential_store.h"
#include "workspace/workspace_root.h"

namespace talix::reflex {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

namespace {

struct ConfigWire {
    bool enabled = false;
    std::string model = std::string(DEFAULT_MODEL);
    bool filming_mode = false;
};

struct CallWire {
    std::string at;
    std::string purpose;
    std::string model;
    std::uint64_t ms = 0;
    std::uint64_t inputTokens = 0;
    std::uint64_t outputTokens = 0;
    double costUsd = 0;
    json::Value state;
    json::Value questions;
    json::Value answers;
    std::optional<std::string> error;
    bool shadow = false;
    std::optional<std::string> oldRule;
    std::optional<std::string> candidateRule;
    std::optional<std::string> comparison;
};

[[maybe_unused]] const RecordTable& record_table(const ConfigWire*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ConfigWire::enabled>("enabled", Presence::defaulted),
        field<&ConfigWire::model>("model", Presence::defaulted),
        field<&ConfigWire::filming_mode>("filming_mode", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"Config", FIELDS, UnknownKeys::skip};
    return TABLE;
}

[[maybe_unused]] const RecordTable& record_table(const CallWire*) {
    static constexpr FieldRow FIELDS[] = {
        field<&CallWire::at>("at", Presence::required),
        field<&CallWire::purpose>("purpose", Presence::required),
        field<&CallWire::model>("model", Presence::required),
        field<&CallWire::ms>("ms", Presence::required),
        field<&CallWire::inputTokens>("inputTokens", Presence::required),
        field<&CallWire::outputTokens>("outputTokens", Presence::required),
        field<&CallWire::costUsd>("costUsd", Presence::required),
        field<&CallWire::state>("state", Presence::required),
        field<&CallWire::questions>("questions", Presence::required),
        field<&CallWire::answers>("answers", Presence::defaulted),
        field<&CallWire::error>("error", Presence::optional),
        field<&CallWire::shadow>("shadow", Presence::required),
        field<&CallWire::oldRule>("oldRule", Presence::optional),
        field<&CallWire::candidateRule>("candidateRule", Presence::optional),
        field<&CallWire::comparison>("comparison", Presence::optional),
    };
    static constexpr RecordTable TABLE{"Call", FIELDS, UnknownKeys::skip};
    return TABLE;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// The UTC calendar day (days since 1970-01-01) of an RFC 3339 date-time.
std::optional<std::int64_t> utc_day(std::string_view t) {
    int y, mo, d, h, mi, se;
    if (!digits(t, 0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
        !digits(t, 8, 2, d) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, h) || t[13] != ':' ||
        !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, se))
        return std::nullopt;
    std::size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        const auto start = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    int offset_minutes = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z') && pos + 1 == t.size()) {
    } else if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-') && t[pos + 3] == ':') {
        int oh, om;
        if (!digits(t, pos + 1, 2, oh) || !digits(t, pos + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (t[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    const auto local_minutes = sys_days(ymd).time_since_epoch().count() * 1440LL + h * 60 + mi;
    const auto utc_minutes = local_minutes - offset_minutes;
    return utc_minutes >= 0 ? utc_minutes / 1440 : (utc_minutes - 1439) / 1440;
}

std::optional<std::string> read_small(const std::filesystem::path& path, std::size_t max) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(max + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max) return std::nullopt;
    return text;
}

std::string dump(const json::Ordered& value) {
    return value.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

Result<std::filesystem::path> root() { return workspace::workspace_root(); }

}  // namespace

std::filesystem::path config_path(const std::filesystem::path& root) { return root / "system" / "reflex-config.json"; }
std::filesystem::path call_log_path(const std::filesystem::path& root) { return root / "system" / "reflex.jsonl"; }

Result<Config> parse_config(std::string_view text) {
    auto wire = TRY(dispatcher::read_text<ConfigWire>(text));
    return Config{wire.enabled, std::move(wire.model), wire.filming_mode};
}

Config read_config(const std::filesystem::path& root) {
    auto text = read_small(config_path(root), 64 * 1024);
    if (!text) return {};
    auto parsed = parse_config(*text);
    return parsed ? *parsed : Config{};
}

std::string config_json(const Config& config) {
    json::Ordered o;
    o["enabled"] = config.enabled;
    o["model"] = config.model;
    o["filming_mode"] = config.filming_mode;
    return dump(o);
}

Result<Call> parse_call(std::string_view line) {
    auto w = TRY(dispatcher::read_text<CallWire>(line));
    if (!utc_day(w.at)) return fail("invalid value: `at` is not an RFC 3339 date-time");
    return Call{std::move(w.at),   std::move(w.purpose), std::move(w.model),   w.ms,
                w.inputTokens,     w.outputTokens,       w.costUsd,            std::move(w.state),
                std::move(w.questions), std::move(w.answers), std::move(w.error), w.shadow,
                std::move(w.oldRule), std::move(w.candidateRule), std::move(w.comparison)};
}

json::Ordered call_value(const Call& c) {
    json::Ordered o;
    o["at"] = c.at;
    o["purpose"] = c.purpose;
    o["model"] = c.model;
    o["ms"] = c.ms;
    o["inputTokens"] = c.input_tokens;
    o["outputTokens"] = c.output_tokens;
    o["costUsd"] = c.cost_usd;
    o["state"] = json::Ordered(c.state);
    o["questions"] = json::Ordered(c.questions);
    o["answers"] = json::Ordered(c.answers);
    o["error"] = json::or_null(c.error);
    o["shadow"] = c.shadow;
    o["oldRule"] = json::or_null(c.old_rule);
    o["candidateRule"] = json::or_null(c.candidate_rule);
    o["comparison"] = json::or_null(c.comparison);
    return o;
}

std::string call_json(const Call& call) { return dump(call_value(call)); }

// A line that cannot be read (not UTF-8, too long, not a record) is skipped,
// not the end of the log: one damaged line must not hide every later call.
std::vector<Call> read_calls(const std::filesystem::path& root) {
    std::vector<Call> out;
    std::ifstream in(call_log_path(root), std::ios::binary);
    if (!in) return out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > CALL_LOG_MAX_LINE_BYTES || !unicode::is_valid_utf8(line)) continue;
        if (auto call = parse_call(line)) out.push_back(std::move(*call));
    }
    return out;
}

Result<void> append_call(const std::filesystem::path& root, const Call& call) {
    const auto path = call_log_path(root);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    const std::string line = call_json(call) + "\n";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) + line.size() > CALL_LOG_ROTATE_BYTES) {
        auto older = path;
        older += ".1";
        ::rename(path.c_str(), older.c_str());
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(std::strerror(errno));
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int saved = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) return fail(n < 0 ? std::strerror(saved) : "short write to the reflex log");
    return {};
}

std::optional<std::string> key() {
    auto entry = keyring::linux::Entry::create(KEY_SERVICE, KEY_USER);
    if (!entry) return std::nullopt;
    auto secret = entry->get_password();
    if (!secret) return std::nullopt;
    const std::string value(secret->reveal());
    if (unicode::trim_whitespace(value).empty()) return std::nullopt;
    return value;
}

Diag diag(const std::filesystem::path& root) {
    Diag out;
    const auto config = read_config(root);
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()).time_since_epoch().count();
    std::vector<std::uint64_t> latencies;
    for (const auto& call : read_calls(root)) {
        if (utc_day(call.at) != today) continue;
        ++out.calls_today;
        out.input_tokens_today += call.input_tokens;
        out.tokens_today += call.input_tokens + call.output_tokens;
        out.cost_usd_today += call.cost_usd;
        if (!call.answers.is_null()) latencies.push_back(call.ms);
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        const double last = static_cast<double>(latencies.size() - 1);
        out.p50_ms = latencies[static_cast<std::size_t>(std::ceil(0.5 * last))];
        out.p95_ms = latencies[static_cast<std::size_t>(std::ceil(0.95 * last))];
    }
    if (auto k = key()) {
        out.key_present = true;
        std::vector<std::pair<std::size_t, std::size_t>> scalars;
        unicode::for_each_scalar(*k, [&](char32_t, std::size_t at, std::size_t len) { scalars.emplace_back(at, len); });
        const auto first = scalars.size() > 4 ? scalars[scalars.size() - 4].first : 0;
        out.key_suffix = k->substr(first);
    }
    out.enabled = out.key_present && config.enabled;
    out.model = config.model;
    out.filming_mode = config.filming_mode;
    return out;
}

std::string diag_json(const Diag& d) {
    json::Ordered o;
    o["keyPresent"] = d.key_present;
    o["keySuffix"] = json::or_null(d.key_suffix);
    o["enabled"] = d.enabled;
    o["model"] = d.model;
    o["filmingMode"] = d.filming_mode;
    o["callsToday"] = d.calls_today;
    o["tokensToday"] = d.tokens_today;
    o["inputTokensToday"] = d.input_tokens_today;
    o["costUsdToday"] = d.cost_usd_today;
    o["p50Ms"] = json::or_null(d.p50_ms);
    o["p95Ms"] = json::or_null(d.p95_ms);
    json::Ordered gates = json::Ordered::object();
    for (const auto& [name, threshold] : GATE_THRESHOLDS) gates[std::string(name)] = threshold;
    o["gates"] = std::move(gates);
    return dump(o);
}

bool is_valid_model_id(std::string_view model) {
    if (model.empty() || model.size() > 80) return false;
    return std::all_of(model.begin(), model.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

Result<Diag> reflex_config() { return diag(TRY(root())); }
Result<Diag> reflex_diag() { return diag(TRY(root())); }

Result<std::vector<Call>> reflex_log(std::uint64_t n) {
    auto calls = read_calls(TRY(root()));
    std::reverse(calls.begin(), calls.end());
    calls.resize(std::min<std::uint64_t>({n, 100, calls.size()}));
    return calls;
}

Result<Diag> reflex_set_key(std::string_view api_key) {
    const auto trimmed = unicode::trim_whitespace(api_key);
    if (trimmed.empty()) return fail("Enter a Pel API key.");
    auto entry = keyring::linux::Entry::create(KEY_SERVICE, KEY_USER);
    if (!entry) return fail("Credential store unavailable");
    if (!entry->set_password(trimmed)) return fail("Could not save Pel key in the credential store");
    return diag(TRY(root()));
}

Result<Diag> reflex_clear_key() {
    auto entry = keyring::linux::Entry::create(KEY_SERVICE, KEY_USER);
    if (!entry) return fail("Credential store unavailable");
    if (auto removed = entry->delete_credential(); !removed && !removed.error().is_no_entry())
        return fail("Could not remove Pel key");
    return diag(TRY(root()));
}

Result<Diag> reflex_save_config(bool enabled, std::string_view model, bool filming_mode) {
    if (!is_valid_model_id(model)) return fail("Enter a valid Pel model ID.");
    const auto r = TRY(root());
    const auto path = config_path(r);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    const std::string text = config_json(Config{enabled, std::string(model), filming_mode});
    auto temp = path;
    temp += ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(std::strerror(errno));
    const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int saved = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = written ? errno : saved;
        ::unlink(temp.c_str());
        return fail(std::strerror(err));
    }
    return diag(r);
}

}  // namespace talix::reflex
