// What the companion lists of pull pages (the account's conflicts and blob
// manifests) have given one phone, kept with the device's trust: per list a
// mark (the newest item time given and the ids given at that time, all
// before it given too) and the items given after it out of order. The lists
// are read in ascending (time, id) order after the mark, so a page carries
// only what the phone has not been given, each item once, and again only
// when it is written anew (a later time). A page's items count as given only
// once the phone shows it received that page: until then they are out on
// the page's offer, which names the page's cursors. A later pull of one of
// the offer's streams settles it: from the page's cursor it was received,
// from any other the reply was lost and its items are free to be offered
// again. A pull of other streams leaves it open and offers none of its
// items, so a phone that pulls its streams in several requests is given each
// item once. No transaction of its own; the caller's thread and connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ondova/ledger/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::ledger {

// One item of a companion list: the time it was written and its id.
struct ContinuityListItem {
    std::string at;
    std::string id;

    friend bool operator==(const ContinuityListItem&, const ContinuityListItem&) = default;
    friend auto operator<=>(const ContinuityListItem&, const ContinuityListItem&) = default;
};

// Open offers one phone may hold (one per stream at most); past this the
// oldest counts as received: the phone has pulled other streams that often
// since, where a lost reply is retried at once.
inline constexpr std::size_t MAX_PULL_OFFERS = 16;
// Items given past the mark out of order, kept per list; past this the
// oldest are forgotten (given again rather than lost).
inline constexpr std::size_t MAX_GIVEN_BEYOND_MARK = 64;

struct ContinuityDeliveryMark {
    std::string at;                // the newest time given in order; empty: nothing
    std::vector<std::string> ids;  // the ids given at that time
    // Items after the mark that were given, in ascending order: received on
    // a page while an earlier item was still out or lost.
    std::vector<ContinuityListItem> beyond;

    // Whether the item written at `time` with `id` was given.
    [[nodiscard]] bool given(std::string_view time, std::string_view id) const;
    // Notes the item as given in order; items are given in ascending (time,
    // id) order.
    void advance(std::string_view time, std::string_view id);
    // Notes items received out of order.
    void add_beyond(const std::vector<ContinuityListItem>& items);
    // Moves the mark over `leading` (items of `beyond` that directly follow
    // it, ascending) and drops the ones the mark now covers.
    void fold(const std::vector<ContinuityListItem>& leading);

    friend bool operator==(const ContinuityDeliveryMark&, const ContinuityDeliveryMark&) = default;
};

struct ContinuityPullDeliveries {
    ContinuityDeliveryMark conflicts;
    ContinuityDeliveryMark blob_manifests;

    friend bool operator==(const ContinuityPullDeliveries&, const ContinuityPullDeliveries&) = default;
};

// One page's offer: the cursors it handed back (each differs from the
// request's, so a pull from them tells a received page from a lost one),
// those of them it moved (the streams it served events of, which the phone
// acknowledges), and the items it carried.
struct ContinuityPullOffer {
    std::vector<ContinuityCursor> cursors;
    std::vector<ContinuityCursor> served;
    std::vector<ContinuityListItem> conflicts;
    std::vector<ContinuityListItem> blob_manifests;

    friend bool operator==(const ContinuityPullOffer&, const ContinuityPullOffer&) = default;
};

struct ContinuityPullState {
    ContinuityPullDeliveries deliveries;
    std::vector<ContinuityPullOffer> offers;  // oldest first

    // The offer's items become given; the offer is removed.
    void settle(std::size_t offer);
    // Settles the offers that share a stream with `requested`: received when
    // the request carries one of the offer's cursors, else lost (its items
    // may be offered again). True when any was settled.
    bool decide(const std::vector<ContinuityCursor>& requested);
    // Adds a page's offer, the oldest counting as received past the cap.
    void add(ContinuityPullOffer offer);
    // The items out on open offers, per list.
    [[nodiscard]] std::vector<ContinuityListItem> out_conflicts() const;
    [[nodiscard]] std::vector<ContinuityListItem> out_blob_manifests() const;

    friend bool operator==(const ContinuityPullState&, const ContinuityPullState&) = default;
};

// The device's deliveries and open offers in the signed-in account; nothing
// given when the device holds none (or no trust row). An offer kept by an
// earlier version (the marks its page would make) is read as the items
// between the device's marks and those.
[[nodiscard]] Result<ContinuityPullState> load_continuity_pull_state(storage::Connection& db,
                                                                     std::string_view device_id);
// Keeps the state with the device's trust row (its other metadata kept), in
// one statement.
[[nodiscard]] Result<void> record_continuity_pull_state(storage::Connection& db, std::string_view device_id,
                                                        const ContinuityPullState& state);
// An accepted acknowledgement of `acknowledged` (one stream's cursor of a
// page): when it is a cursor an open offer's page moved, that offer is
// received. (A cursor a page left where it was may belong to an earlier
// page.) Writes nothing otherwise.
[[nodiscard]] Result<void> confirm_continuity_pull_offer(storage::Connection& db, std::string_view device_id,
                                                         const ContinuityCursor& acknowledged);

}  // namespace talix::ondova::ledger
