#include "ondova/ledger/store/deliveries.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/sealing.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace {

// The trust metadata keeps "pullDeliveries": per list its mark, with the
// items it owes as "owed", its open offers as "open" (a list, oldest first,
// each with its "page") and the pages counted as "pages" when there are
// any. The version before kept at most one open offer, as an object under
// "open". Earlier versions kept the open offers apart, as "pullOffers" (a list, each
// with the items of both lists) or as one "pullOffer" (the page's cursors
// and the marks the page would make); the items received past a mark out of
// order were its "beyond", which is not read: they are given again.

std::vector<ContinuityListItem> items_of(const json::Value& value) {
    std::vector<ContinuityListItem> items;
    if (!value.is_array()) return items;
    for (const auto& item : value) {
        if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
            items.push_back({item[0].get<std::string>(), item[1].get<std::string>()});
    }
    return items;
}

json::Value items_value(const std::vector<ContinuityListItem>& items) {
    json::Value list = json::Value::array();
    for (const auto& item : items) list.push_back(json::Value::array({item.at, item.id}));
    return list;
}

ContinuityDeliveryMark delivery_mark_of(const json::Value& value) {
    ContinuityDeliveryMark mark;
    if (!value.is_object()) return mark;
    const auto at = value.find("at");
    if (at != value.end() && at->is_string()) mark.at = at->get<std::string>();
    const auto ids = value.find("ids");
    if (ids != value.end() && ids->is_array()) {
        for (const auto& id : *ids)
            if (id.is_string()) mark.ids.push_back(id.get<std::string>());
    }
    if (const auto owed = value.find("owed"); owed != value.end()) mark.owe(items_of(*owed));
    return mark;
}

json::Value delivery_mark_value(const ContinuityDeliveryMark& mark) {
    json::Value ids = json::Value::array();
    for (const auto& id : mark.ids) ids.push_back(id);
    json::Value value{{"at", mark.at}, {"ids", std::move(ids)}};
    if (!mark.owed.empty()) value["owed"] = items_value(mark.owed);
    return value;
}

// The cursors listed under `name`; false when one does not read back.
bool cursors_of(const json::Value& value, std::string_view name, std::vector<ContinuityCursor>& out) {
    const auto list = value.find(std::string(name));
    if (list == value.end() || !list->is_array()) return false;
    for (const auto& cursor : *list) {
        const auto text = json::write_compact(cursor);
        if (!text) return false;
        auto decoded = decode_cursor_text(*text);
        if (!decoded) return false;
        out.push_back(std::move(*decoded));
    }
    return true;
}

Result<json::Value> cursors_value(const std::vector<ContinuityCursor>& cursors) {
    json::Value list = json::Value::array();
    for (const auto& cursor : cursors) list.push_back(TRY(json::parse_strict(TRY(to_direct_text(cursor)))));
    return list;
}

// An offer whose cursors do not read back cannot be shown received; it is
// as if there were none, and its items are given again.
std::optional<ContinuityListOffer> list_offer_of(const json::Value& value, std::string_view items_name) {
    if (!value.is_object()) return std::nullopt;
    ContinuityListOffer offer;
    if (!cursors_of(value, "cursors", offer.cursors) || !cursors_of(value, "served", offer.served))
        return std::nullopt;
    if (const auto items = value.find(std::string(items_name)); items != value.end()) offer.items = items_of(*items);
    if (const auto page = value.find("page"); page != value.end() && page->is_number_integer())
        offer.page = page->get<std::int64_t>();
    return offer;
}

Result<json::Value> list_offer_value(const ContinuityListOffer& offer) {
    return json::Value{{"cursors", TRY(cursors_value(offer.cursors))},
                       {"items", items_value(offer.items)},
                       {"page", offer.page},
                       {"served", TRY(cursors_value(offer.served))}};
}

// An offer read back that holds items: open while there is room, else owed.
void take_offer(ContinuityListMark& mark, ContinuityListOffer offer) {
    if (offer.items.empty()) return;
    if (mark.open.size() < MAX_OPEN_OFFERS) {
        mark.open.push_back(std::move(offer));
        return;
    }
    mark.given.owe(offer.items);
}

ContinuityListMark list_mark_of(const json::Value& value) {
    ContinuityListMark mark;
    mark.given = delivery_mark_of(value);
    if (!value.is_object()) return mark;
    if (const auto pages = value.find("pages"); pages != value.end() && pages->is_number_integer())
        mark.pages = pages->get<std::int64_t>();
    const auto open = value.find("open");
    if (open == value.end()) return mark;
    const auto take = [&](const json::Value& stored) {
        if (auto offer = list_offer_of(stored, "items")) {
            take_offer(mark, std::move(*offer));
            return;
        }
        // An open offer that does not read back: its items are given again.
        if (stored.is_object())
            if (const auto items = stored.find("items"); items != stored.end()) mark.given.owe(items_of(*items));
    };
    if (open->is_array()) {
        for (const auto& stored : *open) take(stored);
    } else {
        take(*open);
    }
    return mark;
}

Result<json::Value> list_mark_value(const ContinuityListMark& mark) {
    json::Value value = delivery_mark_value(mark.given);
    if (!mark.open.empty()) {
        json::Value open = json::Value::array();
        for (const auto& offer : mark.open) open.push_back(TRY(list_offer_value(offer)));
        value["open"] = std::move(open);
    }
    if (mark.pages != 0) value["pages"] = mark.pages;
    return value;
}

ContinuityPullState marks_of(const json::Value& value) {
    ContinuityPullState state;
    if (!value.is_object()) return state;
    if (const auto c = value.find("conflicts"); c != value.end()) state.conflicts = list_mark_of(*c);
    if (const auto m = value.find("blobManifests"); m != value.end()) state.blob_manifests = list_mark_of(*m);
    return state;
}

// The items of one list that `through` gives and `given` does not: what an
// earlier version's offer carried (its page listed them after the device's
// marks, up to the marks it would make).
Result<std::vector<ContinuityListItem>> items_between(storage::Connection& db, std::string_view sql,
                                                      const std::string& account,
                                                      const ContinuityDeliveryMark& given,
                                                      const ContinuityDeliveryMark& through) {
    std::vector<ContinuityListItem> out;
    if (through.at.empty()) return out;
    const auto rows = TRY(db.query_all(
        sql, [](const storage::Statement& r) { return ContinuityListItem{r.column_text(0), r.column_text(1)}; },
        account, given.at, through.at));
    for (const auto& row : rows)
        if (through.given(row.at, row.id) && !given.given(row.at, row.id)) out.push_back(row);
    return out;
}

}  // namespace

bool ContinuityDeliveryMark::given(std::string_view time, std::string_view id) const {
    const bool covered = time < at || (time == at && std::find(ids.begin(), ids.end(), id) != ids.end());
    return covered && !owes({std::string(time), std::string(id)});
}

bool ContinuityDeliveryMark::owes(const ContinuityListItem& item) const {
    return std::binary_search(owed.begin(), owed.end(), item);
}

void ContinuityDeliveryMark::advance(std::string_view time, std::string_view id) {
    const ContinuityListItem item{std::string(time), std::string(id)};
    if (const auto it = std::lower_bound(owed.begin(), owed.end(), item); it != owed.end() && *it == item)
        owed.erase(it);
    if (time < at || (time == at && std::find(ids.begin(), ids.end(), id) != ids.end())) return;
    // Passing a later time: what lies between was given, is out on an open
    // offer (owed should that offer not arrive) or is owed already.
    if (time > at) {
        at = std::string(time);
        ids.clear();
    }
    ids.emplace_back(id);
}

void ContinuityDeliveryMark::owe(const std::vector<ContinuityListItem>& items) {
    for (const auto& item : items)
        if (const auto it = std::lower_bound(owed.begin(), owed.end(), item); it == owed.end() || *it != item)
            owed.insert(it, item);
}

void ContinuityDeliveryMark::drop_owed(const std::vector<ContinuityListItem>& gone) {
    std::erase_if(owed, [&](const ContinuityListItem& item) {
        return std::find(gone.begin(), gone.end(), item) != gone.end();
    });
}

void ContinuityListMark::settle(std::size_t offer) {
    const ContinuityListOffer settled = std::move(open[offer]);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(offer));
    for (const auto& item : settled.items) given.advance(item.at, item.id);
}

void ContinuityListMark::forget(std::size_t offer) {
    const ContinuityListOffer lost = std::move(open[offer]);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(offer));
    given.owe(lost.items);
    if (given.owed.size() <= MAX_OWED_ITEMS) return;
    // Owing more than is kept: the mark goes back to its oldest owed item's
    // time, so all from there is given again rather than any of it hidden.
    // (Items out on other offers stay out; each is settled on its own.)
    given.at = std::min(given.at, given.owed.front().at);
    given.ids.clear();
    given.owed.clear();
}

bool ContinuityListMark::decide(const std::vector<ContinuityCursor>& requested) {
    bool settled = false;
    for (std::size_t i = 0; i < open.size();) {
        bool shares = false;
        bool shown = false;
        for (const auto& cursor : open[i].cursors) {
            for (const auto& asked : requested) {
                if (asked.stream_id != cursor.stream_id) continue;
                shares = true;
                shown = shown || asked == cursor;
            }
        }
        if (!shares) {
            ++i;
            continue;
        }
        // Pulled again from elsewhere than the page's cursor: the page never
        // arrived.
        if (shown)
            settle(i);
        else
            forget(i);
        settled = true;
    }
    return settled;
}

bool ContinuityListMark::make_room() {
    if (open.size() < MAX_OPEN_OFFERS) return true;
    if (pages - open.front().page < STALE_OFFER_PAGES) return false;
    forget(0);
    return true;
}

void ContinuityListMark::offer(ContinuityListOffer next) {
    if (next.items.empty()) return;
    // (Past the bound only when the caller skipped make_room: toward given
    // again, never given.)
    if (open.size() >= MAX_OPEN_OFFERS) forget(0);
    next.page = ++pages;
    open.push_back(std::move(next));
}

void ContinuityListMark::refuse() { ++pages; }

std::vector<ContinuityListItem> ContinuityListMark::out() const {
    std::vector<ContinuityListItem> items;
    for (const auto& offer : open) items.insert(items.end(), offer.items.begin(), offer.items.end());
    return items;
}

bool ContinuityPullState::decide(const std::vector<ContinuityCursor>& requested) {
    const bool conflicts_settled = conflicts.decide(requested);
    const bool manifests_settled = blob_manifests.decide(requested);
    return conflicts_settled || manifests_settled;
}

Result<std::string> list_items_text(const std::vector<ContinuityListItem>& items) {
    return json::write_compact(items_value(items));
}

Result<ContinuityPullState> load_continuity_pull_state(storage::Connection& db, std::string_view device_id) {
    const std::string account = TRY(store::active_account_ref(db));
    struct Row {
        std::optional<std::string> deliveries;
        std::optional<std::string> offers;
        std::optional<std::string> old_offer;
    };
    const auto stored = TRY(db.query_one_cached(
        "SELECT json_extract(metadata_json, '$.pullDeliveries'), json_extract(metadata_json, '$.pullOffers'), "
        "json_extract(metadata_json, '$.pullOffer') FROM ondova_trusted_devices WHERE owner_account_ref = ?1 AND "
        "device_id = ?2 AND json_valid(metadata_json)",
        [](const storage::Statement& r) {
            return Row{r.column_optional_text(0), r.column_optional_text(1), r.column_optional_text(2)};
        },
        account, std::string(device_id)));
    ContinuityPullState state;
    if (!stored) return state;
    const auto parsed = [](const std::optional<std::string>& text) {
        if (!text) return json::Value();
        auto value = json::parse_strict(*text);
        return value ? std::move(*value) : json::Value();
    };
    state = marks_of(parsed(stored->deliveries));
    if (stored->offers) {
        const json::Value offers = parsed(stored->offers);
        if (offers.is_array()) {
            for (const auto& value : offers) {
                if (auto offer = list_offer_of(value, "conflicts")) take_offer(state.conflicts, *offer);
                if (auto offer = list_offer_of(value, "blobManifests"))
                    take_offer(state.blob_manifests, *offer);
            }
        }
        return state;
    }
    if (stored->old_offer) {
        const json::Value value = parsed(stored->old_offer);
        if (auto offer = list_offer_of(value, "")) {
            const auto through = [&](std::string_view name) {
                const auto mark = value.find(std::string(name));
                return mark == value.end() ? ContinuityDeliveryMark() : delivery_mark_of(*mark);
            };
            offer->items = TRY(items_between(
                db,
                "SELECT created_at, conflict_id FROM ondova_continuity_conflicts WHERE owner_account_ref = ?1 AND "
                "created_at >= ?2 AND created_at <= ?3 ORDER BY created_at, conflict_id LIMIT 64",
                account, state.conflicts.given, through("conflicts")));
            take_offer(state.conflicts, *offer);
            offer->items = TRY(items_between(
                db,
                "SELECT updated_at, blob_id FROM ondova_continuity_blob_manifests WHERE owner_account_ref = ?1 AND "
                "updated_at >= ?2 AND updated_at <= ?3 ORDER BY updated_at, blob_id LIMIT 64",
                account, state.blob_manifests.given, through("blobManifests")));
            take_offer(state.blob_manifests, *offer);
        }
    }
    return state;
}

Result<void> record_continuity_pull_state(storage::Connection& db, std::string_view device_id,
                                          const ContinuityPullState& state) {
    const std::string account = TRY(store::active_account_ref(db));
    const json::Value marks{{"blobManifests", TRY(list_mark_value(state.blob_manifests))},
                            {"conflicts", TRY(list_mark_value(state.conflicts))}};
    const std::string marks_text = TRY(json::write_compact(marks));
    return db.execute_cached(
        "UPDATE ondova_trusted_devices SET metadata_json = json_remove(json_set(CASE WHEN json_valid(metadata_json) "
        "THEN metadata_json ELSE '{}' END, '$.pullDeliveries', json(?3)), '$.pullOffers', '$.pullOffer') "
        "WHERE owner_account_ref = ?1 AND device_id = ?2",
        account, std::string(device_id), marks_text);
}

Result<void> confirm_continuity_pull_offer(storage::Connection& db, std::string_view device_id,
                                           const ContinuityCursor& acknowledged) {
    auto state = TRY(load_continuity_pull_state(db, device_id));
    bool settled = false;
    for (auto* mark : {&state.conflicts, &state.blob_manifests}) {
        for (std::size_t i = 0; i < mark->open.size();) {
            const auto& served = mark->open[i].served;
            if (std::find(served.begin(), served.end(), acknowledged) == served.end()) {
                ++i;
                continue;
            }
            mark->settle(i);
            settled = true;
        }
    }
    if (!settled) return {};
    return record_continuity_pull_state(db, device_id, state);
}

}  // namespace talix::ondova::ledger
