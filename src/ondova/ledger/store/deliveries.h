// What the companion lists of pull pages (the account's conflicts and blob
// manifests) have already given one phone: per list, the newest item time
// given and the ids given at that time, kept with the device's trust. The
// lists are read in ascending (time, id) order after the mark, so a page
// carries only what the phone has not been given, each item once, and again
// only when it is written anew (a later time). No transaction of its own;
// the caller's thread and connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger {

struct ContinuityDeliveryMark {
    std::string at;                // the newest time given; empty: nothing given
    std::vector<std::string> ids;  // the ids given at that time

    // Whether the item written at `time` with `id` was given.
    [[nodiscard]] bool given(std::string_view time, std::string_view id) const;
    // Notes the item as given; items are given in ascending (time, id) order.
    void advance(std::string_view time, std::string_view id);

    friend bool operator==(const ContinuityDeliveryMark&, const ContinuityDeliveryMark&) = default;
};

struct ContinuityPullDeliveries {
    ContinuityDeliveryMark conflicts;
    ContinuityDeliveryMark blob_manifests;

    friend bool operator==(const ContinuityPullDeliveries&, const ContinuityPullDeliveries&) = default;
};

// The device's marks in the signed-in account; nothing given when the device
// holds none (or no trust row).
[[nodiscard]] Result<ContinuityPullDeliveries> load_continuity_pull_deliveries(storage::Connection& db,
                                                                               std::string_view device_id);
// Keeps the marks with the device's trust row (its other metadata kept).
[[nodiscard]] Result<void> record_continuity_pull_deliveries(storage::Connection& db, std::string_view device_id,
                                                             const ContinuityPullDeliveries& deliveries);

}  // namespace talix::ondova::ledger
