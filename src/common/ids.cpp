#include "common/ids.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/unicode.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "storage/sqlite.h"

namespace talix {

std::string next_id(std::string_view prefix) {
    std::string id;
    id.reserve(prefix.size() + 33);
    id.append(prefix).append(1, '-').append(crypto::Uuid::random_v4().compact());
    return id;
}

std::string rfc3339_from(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    // floor, not duration_cast: before the epoch the fraction still counts
    // toward the earlier second.
    const auto seconds = floor<std::chrono::seconds>(instant);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string now_rfc3339() { return rfc3339_from(std::chrono::system_clock::now()); }

std::uint64_t epoch_millis_from(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto since_epoch = instant.time_since_epoch();
    if (since_epoch.count() <= 0) return 0;
    // Positive: truncation equals flooring. A signed 64-bit count always fits
    // in 64 unsigned bits.
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());
}

std::uint64_t now_epoch_millis() { return epoch_millis_from(std::chrono::system_clock::now()); }

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

std::string stable_slug(std::string_view text) {
    // Each non-ASCII character maps to one separator; as runs of separators
    // collapse, mapping each of its bytes to a separator gives the same result.
    std::string slug;
    slug.reserve(text.size());
    bool pending_separator = false;
    for (const char c : text) {
        char mapped = 0;
        if (c >= 'A' && c <= 'Z') {
            mapped = static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            mapped = c;
        }
        if (mapped == 0) {
            pending_separator = true;
            continue;
        }
        if (pending_separator && !slug.empty()) slug += '-';
        pending_separator = false;
        slug += mapped;
    }
    return slug;
}

std::optional<std::string> clean_optional(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Result<std::string> required_string(const nlohmann::json& value, std::string_view key) {
    if (value.is_object()) {
        const auto member = value.find(key);
        if (member != value.end() && member->is_string()) {
            const auto& text = member->get_ref<const std::string&>();
            if (!unicode::trim_whitespace(text).empty()) return text;
        }
    }
    return fail(fmt::format("Corvantis response did not include {}.", key));
}

namespace {

// Standard JSON as stored columns hold it: a repeated member name keeps its
// last value instead of losing the whole column.
std::optional<nlohmann::json> parse_lenient(std::string_view text) {
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    auto parsed = json::parse_strict_detailed(text, options);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::vector<nlohmann::json> parse_json_vec(std::string_view text) {
    auto parsed = parse_lenient(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<nlohmann::json> items;
    items.reserve(parsed->size());
    for (auto& item : *parsed) items.push_back(std::move(item));
    return items;
}

nlohmann::json parse_json_value(std::string_view text) {
    auto parsed = parse_lenient(text);
    if (!parsed) return nlohmann::json::object();
    return std::move(*parsed);
}

Result<void> insert_receipt(storage::Connection& db, const Receipt& receipt) {
    return db.execute(
        "INSERT INTO receipts (id, timestamp, action, target, result, proof) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        receipt.id, receipt.timestamp, receipt.action, receipt.target, receipt.result,
        receipt.proof);
}

}  // namespace talix
