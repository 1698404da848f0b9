// What the companion lists of pull pages (the account's conflicts and blob
// manifests) have already given one phone: per list, the newest item time
// given and the ids given at that time, kept with the device's trust. The
// lists are read in ascending (time, id) order after the mark, so a page
// carries only what the phone has not been given, each item once, and again
// only when it is written anew (a later time). A page's items count as given
// only once the phone shows it received that page: until then they are held
// as the device's offer (the page's cursors and the marks the page would
// make), and a phone whose reply was lost is given them again. No
// transaction of its own; the caller's thread and connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ondova/ledger/records.h"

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

// The last page's offer to one phone: the cursors the page handed back, those
// of them it moved (the streams it served events of, which the phone
// acknowledges), and the marks that hold once the phone shows it received
// the page, by pulling again from its cursors or by acknowledging one of
// the moved ones.
struct ContinuityPullOffer {
    std::vector<ContinuityCursor> cursors;
    std::vector<ContinuityCursor> served;
    ContinuityPullDeliveries deliveries;

    friend bool operator==(const ContinuityPullOffer&, const ContinuityPullOffer&) = default;
};

// Whether a pull from `requested` shows that the offer's page was received:
// each cursor of the page is among the request's.
[[nodiscard]] bool continuity_pull_shows_offer(const std::vector<ContinuityCursor>& requested,
                                               const ContinuityPullOffer& offer);

// The device's open offer in the signed-in account, or none.
[[nodiscard]] Result<std::optional<ContinuityPullOffer>> load_continuity_pull_offer(storage::Connection& db,
                                                                                  std::string_view device_id);
// Keeps the offer with the device's trust row; none removes it.
[[nodiscard]] Result<void> record_continuity_pull_offer(storage::Connection& db, std::string_view device_id,
                                                        const std::optional<ContinuityPullOffer>& offer);
// An accepted acknowledgement of `acknowledged` (one stream's cursor of a
// page): when it is a cursor the open offer's page moved, the offer's marks
// become the device's and the offer is settled. (A cursor the page left
// where it was may belong to an earlier page.)
[[nodiscard]] Result<void> confirm_continuity_pull_offer(storage::Connection& db, std::string_view device_id,
                                                         const ContinuityCursor& acknowledged);

}  // namespace talix::ondova::ledger
