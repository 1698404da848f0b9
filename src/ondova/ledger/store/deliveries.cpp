#include "ondova/ledger/store/deliveries.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/sealing.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace {

// The trust metadata keeps "pullDeliveries" (the marks, each with the items
// it owes as "owed" when there are any) and "pullOffers" (the open offers).
// An earlier version kept one offer as "pullOffer": the page's cursors and
// the marks the page would make once received; and the items received
// past a mark out of order as its "beyond", which is not read: they are
// given again.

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

ContinuityPullDeliveries deliveries_of(const json::Value& value) {
    ContinuityPullDeliveries deliveries;
    if (!value.is_object()) return deliveries;
    if (const auto c = value.find("conflicts"); c != value.end()) deliveries.conflicts = delivery_mark_of(*c);
    if (const auto m = value.find("blobManifests"); m != value.end()) deliveries.blob_manifests = delivery_mark_of(*m);
    return deliveries;
}

json::Value deliveries_value(const ContinuityPullDeliveries& deliveries) {
    return {{"blobManifests", delivery_mark_value(deliveries.blob_manifests)},
            {"conflicts", delivery_mark_value(deliveries.conflicts)}};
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
std::optional<ContinuityPullOffer> offer_of(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    ContinuityPullOffer offer;
    if (!cursors_of(value, "cursors", offer.cursors) || !cursors_of(value, "served", offer.served))
        return std::nullopt;
    if (const auto c = value.find("conflicts"); c != value.end()) offer.conflicts = items_of(*c);
    if (const auto m = value.find("blobManifests"); m != value.end()) offer.blob_manifests = items_of(*m);
    return offer;
}

Result<json::Value> offer_value(const ContinuityPullOffer& offer) {
    return json::Value{{"blobManifests", items_value(offer.blob_manifests)},
                       {"conflicts", items_value(offer.conflicts)},
                       {"cursors", TRY(cursors_value(offer.cursors))},
                       {"served", TRY(cursors_value(offer.served))}};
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

void ContinuityPullState::settle(std::size_t index) {
    const ContinuityPullOffer offer = std::move(offers[index]);
    offers.erase(offers.begin() + static_cast<std::ptrdiff_t>(index));
    for (const auto& item : offer.conflicts) deliveries.conflicts.advance(item.at, item.id);
    for (const auto& item : offer.blob_manifests) deliveries.blob_manifests.advance(item.at, item.id);
}

void ContinuityPullState::forget(std::size_t index) {
    const ContinuityPullOffer offer = std::move(offers[index]);
    offers.erase(offers.begin() + static_cast<std::ptrdiff_t>(index));
    deliveries.conflicts.owe(offer.conflicts);
    deliveries.blob_manifests.owe(offer.blob_manifests);
    const auto over = [this] {
        return deliveries.conflicts.owed.size() > MAX_OWED_ITEMS ||
               deliveries.blob_manifests.owed.size() > MAX_OWED_ITEMS;
    };
    if (!over()) return;
    // Owing more than is kept: every open offer is forgotten too, and a mark
    // that owes too much goes back to its oldest owed item's time, so all
    // from there is given again rather than any of it hidden. (With no offer
    // open, the mark passes nothing a later page could leave out.)
    while (!offers.empty()) {
        deliveries.conflicts.owe(offers.back().conflicts);
        deliveries.blob_manifests.owe(offers.back().blob_manifests);
        offers.pop_back();
    }
    for (auto* mark : {&deliveries.conflicts, &deliveries.blob_manifests}) {
        if (mark->owed.size() <= MAX_OWED_ITEMS) continue;
        mark->at = std::min(mark->at, mark->owed.front().at);
        mark->ids.clear();
        mark->owed.clear();
    }
}

bool ContinuityPullState::decide(const std::vector<ContinuityCursor>& requested) {
    bool decided = false;
    for (std::size_t i = 0; i < offers.size();) {
        const auto& offer = offers[i];
        bool shares = false;
        bool shown = false;
        for (const auto& cursor : offer.cursors) {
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
        decided = true;
        // Pulled again from elsewhere than the page's cursor: the page
        // never arrived.
        if (shown)
            settle(i);
        else
            forget(i);
    }
    return decided;
}

void ContinuityPullState::add(ContinuityPullOffer offer) {
    offers.push_back(std::move(offer));
    while (offers.size() > MAX_PULL_OFFERS) forget(0);
}

std::vector<ContinuityListItem> ContinuityPullState::out_conflicts() const {
    std::vector<ContinuityListItem> out;
    for (const auto& offer : offers) out.insert(out.end(), offer.conflicts.begin(), offer.conflicts.end());
    return out;
}

std::vector<ContinuityListItem> ContinuityPullState::out_blob_manifests() const {
    std::vector<ContinuityListItem> out;
    for (const auto& offer : offers) out.insert(out.end(), offer.blob_manifests.begin(), offer.blob_manifests.end());
    return out;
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
    state.deliveries = deliveries_of(parsed(stored->deliveries));
    if (stored->offers) {
        const json::Value offers = parsed(stored->offers);
        if (offers.is_array()) {
            for (const auto& value : offers)
                if (auto offer = offer_of(value)) state.offers.push_back(std::move(*offer));
        }
        return state;
    }
    if (stored->old_offer) {
        const json::Value value = parsed(stored->old_offer);
        if (auto offer = offer_of(value)) {
            const ContinuityPullDeliveries through = deliveries_of(value);
            offer->conflicts = TRY(items_between(
                db,
                "SELECT created_at, conflict_id FROM ondova_continuity_conflicts WHERE owner_account_ref = ?1 AND "
                "created_at >= ?2 AND created_at <= ?3 ORDER BY created_at, conflict_id LIMIT 64",
                account, state.deliveries.conflicts, through.conflicts));
            offer->blob_manifests = TRY(items_between(
                db,
                "SELECT updated_at, blob_id FROM ondova_continuity_blob_manifests WHERE owner_account_ref = ?1 AND "
                "updated_at >= ?2 AND updated_at <= ?3 ORDER BY updated_at, blob_id LIMIT 64",
                account, state.deliveries.blob_manifests, through.blob_manifests));
            state.offers.push_back(std::move(*offer));
        }
    }
    return state;
}

Result<void> record_continuity_pull_state(storage::Connection& db, std::string_view device_id,
                                          const ContinuityPullState& state) {
    const std::string account = TRY(store::active_account_ref(db));
    json::Value offers = json::Value::array();
    for (const auto& offer : state.offers) offers.push_back(TRY(offer_value(offer)));
    const std::string deliveries_text = TRY(json::write_compact(deliveries_value(state.deliveries)));
    const std::string offers_text = TRY(json::write_compact(offers));
    return db.execute_cached(
        "UPDATE ondova_trusted_devices SET metadata_json = json_remove(json_set(CASE WHEN json_valid(metadata_json) "
        "THEN metadata_json ELSE '{}' END, '$.pullDeliveries', json(?3), '$.pullOffers', json(?4)), '$.pullOffer') "
        "WHERE owner_account_ref = ?1 AND device_id = ?2",
        account, std::string(device_id), deliveries_text, offers_text);
}

Result<void> confirm_continuity_pull_offer(storage::Connection& db, std::string_view device_id,
                                           const ContinuityCursor& acknowledged) {
    auto state = TRY(load_continuity_pull_state(db, device_id));
    for (std::size_t i = 0; i < state.offers.size(); ++i) {
        const auto& served = state.offers[i].served;
        if (std::find(served.begin(), served.end(), acknowledged) == served.end()) continue;
        state.settle(i);
        return record_continuity_pull_state(db, device_id, state);
    }
    return {};
}

}  // namespace talix::ondova::ledger
