#include "ondova/ledger/store/deliveries.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/sealing.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace {

constexpr std::string_view DELIVERIES_MEMBER = "$.pullDeliveries";
constexpr std::string_view OFFER_MEMBER = "$.pullOffer";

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
    return mark;
}

json::Value delivery_mark_value(const ContinuityDeliveryMark& mark) {
    json::Value ids = json::Value::array();
    for (const auto& id : mark.ids) ids.push_back(id);
    return {{"at", mark.at}, {"ids", std::move(ids)}};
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

// The member `member` of the device's trust metadata, or none.
Result<std::optional<json::Value>> load_member(storage::Connection& db, std::string_view device_id,
                                               std::string_view member) {
    const std::string account = TRY(store::active_account_ref(db));
    const auto stored = TRY(db.query_one_cached(
        "SELECT json_extract(metadata_json, ?3) FROM ondova_trusted_devices WHERE owner_account_ref = ?1 AND "
        "device_id = ?2 AND json_valid(metadata_json)",
        [](const storage::Statement& r) { return r.column_optional_text(0); }, account, std::string(device_id),
        std::string(member)));
    if (!stored || !*stored) return std::optional<json::Value>();
    auto value = json::parse_strict(**stored);
    if (!value || !value->is_object()) return std::optional<json::Value>();
    return std::optional<json::Value>(std::move(*value));
}

Result<void> record_member(storage::Connection& db, std::string_view device_id, std::string_view member,
                           const json::Value& value) {
    const std::string account = TRY(store::active_account_ref(db));
    const std::string text = TRY(json::write_compact(value));
    return db.execute_cached(
        "UPDATE ondova_trusted_devices SET metadata_json = json_set(CASE WHEN json_valid(metadata_json) THEN "
        "metadata_json ELSE '{}' END, ?3, json(?4)) WHERE owner_account_ref = ?1 AND device_id = ?2",
        account, std::string(device_id), std::string(member), text);
}

Result<void> remove_member(storage::Connection& db, std::string_view device_id, std::string_view member) {
    const std::string account = TRY(store::active_account_ref(db));
    return db.execute_cached(
        "UPDATE ondova_trusted_devices SET metadata_json = json_remove(metadata_json, ?3) WHERE owner_account_ref = "
        "?1 AND device_id = ?2 AND json_valid(metadata_json) AND json_type(metadata_json, ?3) IS NOT NULL",
        account, std::string(device_id), std::string(member));
}

}  // namespace

bool ContinuityDeliveryMark::given(std::string_view time, std::string_view id) const {
    if (time != at) return time < at;
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void ContinuityDeliveryMark::advance(std::string_view time, std::string_view id) {
    if (given(time, id)) return;
    if (time > at) {
        at = std::string(time);
        ids.clear();
    }
    ids.emplace_back(id);
}

Result<ContinuityPullDeliveries> load_continuity_pull_deliveries(storage::Connection& db,
                                                                 std::string_view device_id) {
    const auto value = TRY(load_member(db, device_id, DELIVERIES_MEMBER));
    return value ? deliveries_of(*value) : ContinuityPullDeliveries{};
}

Result<void> record_continuity_pull_deliveries(storage::Connection& db, std::string_view device_id,
                                               const ContinuityPullDeliveries& deliveries) {
    return record_member(db, device_id, DELIVERIES_MEMBER, deliveries_value(deliveries));
}

bool continuity_pull_shows_offer(const std::vector<ContinuityCursor>& requested, const ContinuityPullOffer& offer) {
    if (offer.cursors.empty()) return false;
    return std::all_of(offer.cursors.begin(), offer.cursors.end(), [&](const ContinuityCursor& served) {
        return std::find(requested.begin(), requested.end(), served) != requested.end();
    });
}

Result<std::optional<ContinuityPullOffer>> load_continuity_pull_offer(storage::Connection& db,
                                                                    std::string_view device_id) {
    const auto value = TRY(load_member(db, device_id, OFFER_MEMBER));
    if (!value) return std::optional<ContinuityPullOffer>();
    ContinuityPullOffer offer;
    offer.deliveries = deliveries_of(*value);
    // An offer whose cursors do not read back cannot be shown received; it
    // is as if there were none, and its items are given again.
    if (!cursors_of(*value, "cursors", offer.cursors) || !cursors_of(*value, "served", offer.served))
        return std::optional<ContinuityPullOffer>();
    return std::optional<ContinuityPullOffer>(std::move(offer));
}

Result<void> record_continuity_pull_offer(storage::Connection& db, std::string_view device_id,
                                          const std::optional<ContinuityPullOffer>& offer) {
    if (!offer) return remove_member(db, device_id, OFFER_MEMBER);
    json::Value value = deliveries_value(offer->deliveries);
    value["cursors"] = TRY(cursors_value(offer->cursors));
    value["served"] = TRY(cursors_value(offer->served));
    return record_member(db, device_id, OFFER_MEMBER, value);
}

Result<void> confirm_continuity_pull_offer(storage::Connection& db, std::string_view device_id,
                                           const ContinuityCursor& acknowledged) {
    const auto offer = TRY(load_continuity_pull_offer(db, device_id));
    if (!offer || std::find(offer->served.begin(), offer->served.end(), acknowledged) == offer->served.end())
        return {};
    TRY(record_continuity_pull_deliveries(db, device_id, offer->deliveries));
    return record_continuity_pull_offer(db, device_id, std::nullopt);
}

}  // namespace talix::ondova::ledger
