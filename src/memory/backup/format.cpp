#include "memory/backup/format.h"

#include <fmt/format.h>

#include "crypto/sha256.h"

namespace talix::memory::backup {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const PortableBackupCounts*) {
    using C = PortableBackupCounts;
    static constexpr FieldRow FIELDS[] = {
        field<&C::fact_count>("factCount", Presence::required),
        field<&C::node_count>("nodeCount", Presence::required),
        field<&C::edge_count>("edgeCount", Presence::required),
        field<&C::sensitive_skipped_count>("sensitiveSkippedCount", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"PortableBackupCounts", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const PortableBackupNode*) {
    using N = PortableBackupNode;
    static constexpr FieldRow FIELDS[] = {
        field<&N::node_id>("nodeId", Presence::required),
        field<&N::node_type>("nodeType", Presence::required),
        field<&N::label>("label", Presence::required),
        field<&N::payload>("payload", Presence::required),
        field<&N::created_at>("createdAt", Presence::required),
        field<&N::updated_at>("updatedAt", Presence::required),
        field<&N::schema_version>("schemaVersion", Presence::required),
        field<&N::body>("body", Presence::defaulted),
        field<&N::tags>("tags", Presence::defaulted),
        field<&N::links>("links", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"PortableBackupNode", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const PortableBackupEdge*) {
    using E = PortableBackupEdge;
    static constexpr FieldRow FIELDS[] = {
        field<&E::edge_id>("edgeId", Presence::required),
        field<&E::edge_type>("edgeType", Presence::required),
        field<&E::from_node_id>("fromNodeId", Presence::required),
        field<&E::to_node_id>("toNodeId", Presence::required),
        field<&E::payload>("payload", Presence::required),
        field<&E::created_at>("createdAt", Presence::required),
        field<&E::updated_at>("updatedAt", Presence::required),
        field<&E::schema_version>("schemaVersion", Presence::required),
    };
    static constexpr RecordTable TABLE{"PortableBackupEdge", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const PortablePinnedIdentity*) {
    using P = PortablePinnedIdentity;
    static constexpr FieldRow FIELDS[] = {
        field<&P::node_id>("nodeId", Presence::required),
        field<&P::key>("key", Presence::required),
        field<&P::value>("value", Presence::required),
        field<&P::scope>("scope", Presence::required),
        field<&P::source_agent>("sourceAgent", Presence::required),
        field<&P::provenance>("provenance", Presence::required),
        field<&P::confidence>("confidence", Presence::required),
        field<&P::updated_at>("updatedAt", Presence::required),
    };
    static constexpr RecordTable TABLE{"PortablePinnedIdentity", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const PortableBackupPayload*) {
    using P = PortableBackupPayload;
    static constexpr FieldRow FIELDS[] = {
        field<&P::nodes>("nodes", Presence::required),
        field<&P::edges>("edges", Presence::required),
        field<&P::pinned_identity>("pinnedIdentity", Presence::optional),
    };
    static constexpr RecordTable TABLE{"PortableBackupPayload", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const PortableBackupEnvelope*) {
    using E = PortableBackupEnvelope;
    static constexpr FieldRow FIELDS[] = {
        field<&E::schema>("schema", Presence::required),
        field<&E::format_version>("formatVersion", Presence::required),
        field<&E::app_version>("appVersion", Presence::required),
        field<&E::exported_at>("exportedAt", Presence::required),
        field<&E::counts>("counts", Presence::required),
        field<&E::payload>("payload", Presence::required),
    };
    static constexpr RecordTable TABLE{"PortableBackupEnvelope", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const PortableBackupExportResult*) {
    using R = PortableBackupExportResult;
    static constexpr FieldRow FIELDS[] = {
        field<&R::path>("path", Presence::required),
        field<&R::file_name>("fileName", Presence::required),
        field<&R::counts>("counts", Presence::required),
        field<&R::exported_at>("exportedAt", Presence::required),
        field<&R::size_bytes>("sizeBytes", Presence::required),
    };
    static constexpr RecordTable TABLE{"PortableBackupExportResult", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const PortableBackupImportSummary*) {
    using S = PortableBackupImportSummary;
    static constexpr FieldRow FIELDS[] = {
        field<&S::nodes_added>("nodesAdded", Presence::required),
        field<&S::nodes_updated>("nodesUpdated", Presence::required),
        field<&S::nodes_skipped>("nodesSkipped", Presence::required),
        field<&S::edges_added>("edgesAdded", Presence::required),
        field<&S::edges_updated>("edgesUpdated", Presence::required),
        field<&S::edges_skipped>("edgesSkipped", Presence::required),
        field<&S::sensitive_skipped_count>("sensitiveSkippedCount", Presence::required),
        field<&S::future_dated_skipped_count>("futureDatedSkippedCount", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"PortableBackupImportSummary", FIELDS, UnknownKeys::skip};
    return TABLE;
}

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
    constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view t) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
        !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    std::size_t at = 19;
    std::int64_t millis = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        const std::size_t start = at;
        std::int64_t scale = 100;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            if (scale > 0) millis += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    std::int64_t offset_minutes = 0;
    if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        unsigned oh = 0, om = 0;
        if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(t, at + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_minutes = static_cast<std::int64_t>(oh) * 60 + om;
        if (t[at] == '-') offset_minutes = -offset_minutes;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != t.size()) return std::nullopt;
    const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                                 offset_minutes * 60;
    return seconds * 1000 + millis;
}

}  // namespace

Result<std::int64_t> timestamp_millis(std::string_view text) {
    auto millis = parse_rfc3339_millis(text);
    if (!millis) return fail(std::string(EXPORT_INVALID_TIMESTAMP));
    return *millis;
}

std::optional<std::string> millis_to_utc_text(std::int64_t millis) {
    // Years 0000 to 9999: from -62167219200000 to 253402300799999.
    if (millis < -62'167'219'200'000 || millis > 253'402'300'799'999) return std::nullopt;
    std::int64_t seconds = millis / 1000;
    std::int64_t fraction = millis % 1000;
    if (fraction < 0) {
        fraction += 1000;
        seconds -= 1;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t of_day = seconds % 86400;
    if (of_day < 0) {
        of_day += 86400;
        days -= 1;
    }
    const Civil date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                       of_day / 3600, of_day % 3600 / 60, of_day % 60, fraction);
}

std::string derived_edge_id(std::string_view edge_type, std::string_view from_node_id, std::string_view to_node_id) {
    std::string text;
    text.reserve(edge_type.size() + from_node_id.size() + to_node_id.size() + 2);
    text.append(edge_type).append(":").append(from_node_id).append(":").append(to_node_id);
    return crypto::sha256_hex(text);
}

}  // namespace talix::memory::backup
