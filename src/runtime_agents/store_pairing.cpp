// Where pairing stands for an account, read from the phone link's bootstrap
// and trust tables; reads only.
#include <chrono>
#include <string>

#include "common/rfc3339.h"
#include "runtime_agents/store.h"
#include "storage/sqlite.h"

namespace talix::runtime_agents::store {

namespace {

struct LatestBootstrap {
    std::string status;
    std::string expires_at;
    std::optional<std::string> paired_device_id;
    std::optional<std::string> consumed_at;
    std::string created_at;
};

json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// Whether the RFC 3339 text names an instant strictly after now, whatever
// its offset; false when it does not parse.
bool pending_until_after_now(std::string_view text) {
    const auto instant = common::parse_rfc3339_instant(text);
    if (!instant) return false;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const common::Rfc3339Instant now{seconds.count(), static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count())};
    return *instant > now;
}

// A pending bootstrap reads "expired" once its time has come or when its
// expiry does not parse; other states as stored.
std::string reported_state(const LatestBootstrap& bootstrap) {
    if (bootstrap.status != "pending") return bootstrap.status;
    return pending_until_after_now(bootstrap.expires_at) ? "pending" : "expired";
}

}  // namespace

Result<json::Value> pairing_status(storage::Connection& database, std::string_view owner_account_ref) {
    auto bootstrap = database.query_one(
        "SELECT status, expires_at, paired_device_id, consumed_at, created_at FROM ondova_pairing_bootstraps "
        "WHERE owner_account_ref = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1",
        [](const storage::Statement& row) {
            return LatestBootstrap{row.column_text(0), row.column_text(1), row.column_optional_text(2),
                                   row.column_optional_text(3), row.column_text(4)};
        },
        owner_account_ref);
    if (!bootstrap) return fail(db(bootstrap.error()));
    auto trusted = database.query_all(
        "SELECT device_id, display_name, trusted_at, last_seen_at FROM ondova_trusted_devices "
        "WHERE owner_account_ref = ?1 AND state = 'trusted' ORDER BY trusted_at, rowid",
        [](const storage::Statement& row) {
            return json::Value{{"deviceId", row.column_text(0)},
                               {"label", row.column_text(1)},
                               {"trustedAt", row.column_text(2)},
                               {"lastSeenAt", text_or_null(row.column_optional_text(3))}};
        },
        owner_account_ref);
    if (!trusted) return fail(db(trusted.error()));
    json::Value devices = json::Value::array();
    for (json::Value& device : *trusted) devices.push_back(std::move(device));

    if (!*bootstrap) return json::Value{{"state", "none"}, {"trustedDevices", std::move(devices)}};
    const LatestBootstrap& latest = **bootstrap;
    json::Value joined = nullptr;
    if (latest.paired_device_id) {
        joined = json::Value{{"deviceId", *latest.paired_device_id}};
        for (const json::Value& device : devices)
            if (device["deviceId"] == *latest.paired_device_id) {
                joined = device;
                break;
            }
    }
    return json::Value{{"state", reported_state(latest)},
                       {"createdAt", latest.created_at},
                       {"expiresAt", latest.expires_at},
                       {"consumedAt", text_or_null(latest.consumed_at)},
                       {"joinedDevice", std::move(joined)},
                       {"trustedDevices", std::move(devices)}};
}

}  // namespace talix::runtime_agents::store
