// What the companion lists of pull pages (the account's conflicts and blob
// manifests) have given one phone, kept with the device's trust: per list a
// mark (the newest item time given and the ids given at that time, all
// before it given too) and the items the mark passed that the phone still
// owes a showing of (out on a page that was lost or forgotten, given again).
// The lists are read in ascending (time, id) order, so a page carries only
// what the phone has not been given, each item once, and again only when it
// is written anew (a later time) or its page may not have arrived. A page's
// items count as given only once the phone shows it received that page:
// until then they are out on the page's offer, which names the page's
// cursors. A later pull of one of the offer's streams settles it: from the
// page's cursor it was received, from any other the reply was lost and its
// items are owed again. A pull of other streams leaves it open and offers
// none of its items, so a phone that pulls its streams in several requests
// is given each item once.
// A received page moves the mark over its items even while earlier items
// are still out on other pages: a page takes the first items not given and
// not out, so what the mark passes was given, is out, or is owed. What the
// state keeps therefore does not grow with a burst of new items: the marks,
// the open offers (at most MAX_PULL_OFFERS) and what they owe.
// No transaction of its own; the caller's thread and connection.
#pragma once

#include <algorithm>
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
// oldest is forgotten as lost: its items are owed and given again, a
// duplicate at worst for a phone that did receive its page.
inline constexpr std::size_t MAX_PULL_OFFERS = 16;
// Owed items kept per list. The offers bound them (a page carries at most a
// few of each list), so this is reached only by a damaged or foreign record:
// then the mark goes back to the oldest owed item's time and every open
// offer is forgotten, so all from there on is given again.
inline constexpr std::size_t MAX_OWED_ITEMS = 256;

struct ContinuityDeliveryMark {
    std::string at;                // the newest time given; empty: nothing
    std::vector<std::string> ids;  // the ids given at that time
    // Items not given, whatever the mark says: on a page that was lost or
    // forgotten, in ascending order. Each stays until a page that carries
    // it is received, or the list no longer holds it at that time.
    std::vector<ContinuityListItem> owed;

    // Whether the item written at `time` with `id` was given.
    [[nodiscard]] bool given(std::string_view time, std::string_view id) const;
    // Whether the item is owed.
    [[nodiscard]] bool owes(const ContinuityListItem& item) const;
    // Notes the item as received.
    void advance(std::string_view time, std::string_view id);
    // Notes items whose page was lost or forgotten.
    void owe(const std::vector<ContinuityListItem>& items);
    // Drops owed items the list no longer holds.
    void drop_owed(const std::vector<ContinuityListItem>& gone);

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
    // The offer's items become owed; the offer is removed.
    void forget(std::size_t offer);
    // Settles the offers that share a stream with `requested`: received when
    // the request carries one of the offer's cursors, else lost (its items
    // are owed). True when any was settled.
    bool decide(const std::vector<ContinuityCursor>& requested);
    // Adds a page's offer, the oldest forgotten past the cap.
    void add(ContinuityPullOffer offer);
    // The items out on open offers, per list.
    [[nodiscard]] std::vector<ContinuityListItem> out_conflicts() const;
    [[nodiscard]] std::vector<ContinuityListItem> out_blob_manifests() const;

    friend bool operator==(const ContinuityPullState&, const ContinuityPullState&) = default;
};

// The JSON text of items, [[time, id], ...], as the lists' owed queries
// take it.
[[nodiscard]] Result<std::string> list_items_text(const std::vector<ContinuityListItem>& items);

// What a page may take of one list.
template <class Row>
struct ContinuityListPick {
    std::vector<Row> rows;  // in list order, at most the limit
    bool more = false;      // more rows to give than were taken
    // Owed items the list no longer holds at their time (written anew or
    // gone): nothing is owed of them.
    std::vector<ContinuityListItem> gone;
};

// Picks a page's rows of one list from `owed_rows` (the rows of the mark's
// owed items that the list still holds) and `after_rows` (the rows from the
// mark's time on, in list order, with room for the ones skipped here): the
// rows neither given nor out on an open offer, in list order, at most
// `limit`. `item_of` gives a row's (time, id).
template <class Row, class ItemOf>
ContinuityListPick<Row> pick_continuity_list_rows(const ContinuityDeliveryMark& mark,
                                                  const std::vector<ContinuityListItem>& out,
                                                  std::vector<Row> owed_rows, std::vector<Row> after_rows,
                                                  std::size_t limit, ItemOf item_of) {
    ContinuityListPick<Row> pick;
    for (const auto& owed : mark.owed) {
        const bool held = std::any_of(owed_rows.begin(), owed_rows.end(),
                                      [&](const Row& row) { return item_of(row) == owed; });
        if (!held) pick.gone.push_back(owed);
    }
    // An owed row after the mark's time comes back in both lists.
    std::erase_if(after_rows, [&](const Row& row) {
        const ContinuityListItem item = item_of(row);
        return mark.given(item.at, item.id) || mark.owes(item);
    });
    std::vector<Row> rows = std::move(owed_rows);
    rows.insert(rows.end(), std::make_move_iterator(after_rows.begin()), std::make_move_iterator(after_rows.end()));
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return item_of(a) < item_of(b); });
    for (auto& row : rows) {
        if (std::find(out.begin(), out.end(), item_of(row)) != out.end()) continue;
        if (pick.rows.size() == limit) {
            pick.more = true;
            break;
        }
        pick.rows.push_back(std::move(row));
    }
    return pick;
}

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
