// What the companion lists of pull pages (the account's conflicts and blob
// manifests) have given one phone, kept with the device's trust: one mark
// per list. A mark holds the newest item time given and the ids given at
// that time (all before it given too), the items it passed that the phone
// still owes a showing of (their page was lost), and the open offers: the
// pages of that list whose arrival is not shown yet, one per page in
// flight, however the phone orders its pulls.
// The lists are read in ascending (time, id) order, so a page carries only
// what the phone has not been given, each item once, and again only when it
// is written anew (a later time) or its page was lost. A later pull of one
// of an open offer's streams settles it: from the page's cursor it was
// received, from any other the reply was lost and its items are offered
// again. What is kept is bounded by the pages in flight, not by the items
// or the streams: past MAX_OPEN_OFFERS a page carries nothing of the list
// (and says there is more) until an offer is settled, and an offer whose
// streams are not pulled again for STALE_OFFER_PAGES pages is taken as lost,
// so a bound only ever gives an item again, never counts it given.
// No transaction of its own; the caller's thread and connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// One item of a companion list: the time it was written and its id.
struct ContinuityListItem {
    std::string at;
    std::string id;

    friend bool operator==(const ContinuityListItem&, const ContinuityListItem&) = default;
    friend auto operator<=>(const ContinuityListItem&, const ContinuityListItem&) = default;
};

// Owed items kept per list. A lost page owes what it carried (a few of
// each list), so this is reached only by a damaged or foreign record: then
// the mark goes back to the oldest owed item's time, so all from there on
// is given again.
inline constexpr std::size_t MAX_OWED_ITEMS = 256;
// Pages of one list in flight at once: a phone pulling one stream a request
// has one per stream of its round.
inline constexpr std::size_t MAX_OPEN_OFFERS = 64;
// Pages with items of a list to give, counted from an open offer's, after
// which its streams are taken as left (their pages lost): it then makes
// room for a new page when every other is in flight.
inline constexpr std::int64_t STALE_OFFER_PAGES = 256;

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

// A page's offer of one list: the cursors it handed back (each differs
// from the request's, so a pull from them tells a received page from a lost
// one), those of them it moved (the streams it served events of, which the
// phone acknowledges), the list's items it carried, and its number among
// the list's pages.
struct ContinuityListOffer {
    std::vector<ContinuityCursor> cursors;
    std::vector<ContinuityCursor> served;
    std::vector<ContinuityListItem> items;
    std::int64_t page = 0;

    friend bool operator==(const ContinuityListOffer&, const ContinuityListOffer&) = default;
};

// What one list gave one phone.
struct ContinuityListMark {
    ContinuityDeliveryMark given;
    std::vector<ContinuityListOffer> open;  // oldest first, at most MAX_OPEN_OFFERS
    std::int64_t pages = 0;                 // pages that had items of this list to give

    // The open offer's items become given; the offer is closed.
    void settle(std::size_t offer);
    // The open offer's items become owed; the offer is closed.
    void forget(std::size_t offer);
    // Settles each open offer that shares a stream with `requested`:
    // received when the request carries one of the page's cursors, else
    // lost. True when one was settled.
    bool decide(const std::vector<ContinuityCursor>& requested);
    // Whether a page may offer items of this list now: fewer than
    // MAX_OPEN_OFFERS open, else the oldest, when stale, is taken as lost
    // (before the page's items are picked, so it carries them again).
    bool make_room();
    // Notes what a page offered of this list as an open offer.
    void offer(ContinuityListOffer offer);
    // Notes a page that had items of this list to give and no room.
    void refuse();
    // The items out on open offers.
    [[nodiscard]] std::vector<ContinuityListItem> out() const;

    friend bool operator==(const ContinuityListMark&, const ContinuityListMark&) = default;
};

struct ContinuityPullState {
    ContinuityListMark conflicts;
    ContinuityListMark blob_manifests;

    // Both lists' decide; true when either settled.
    bool decide(const std::vector<ContinuityCursor>& requested);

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

// The device's marks in the signed-in account; nothing given when the
// device holds none (or no trust row). Offers kept by earlier versions (one
// open offer a list, a list of open offers for both lists, or one offer
// holding the marks its page would make) are read as well: each becomes an
// open offer of its lists, past MAX_OPEN_OFFERS its items owed.
[[nodiscard]] Result<ContinuityPullState> load_continuity_pull_state(storage::Connection& db,
                                                                     std::string_view device_id);
// Keeps the state with the device's trust row (its other metadata kept), in
// one statement.
[[nodiscard]] Result<void> record_continuity_pull_state(storage::Connection& db, std::string_view device_id,
                                                        const ContinuityPullState& state);
// An accepted acknowledgement of `acknowledged` (one stream's cursor of a
// page): each open offer whose page moved that cursor is received. (A
// cursor a page left where it was may belong to an earlier page.) Writes
// nothing otherwise.
[[nodiscard]] Result<void> confirm_continuity_pull_offer(storage::Connection& db, std::string_view device_id,
                                                         const ContinuityCursor& acknowledged);

}  // namespace talix::ondova::ledger
