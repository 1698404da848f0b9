#include "ondova/ledger/store/deliveries.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "ondova/ledger/store/sealing.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace {

constexpr std::string_view DELIVERIES_MEMBER = "$.pullDeliveries";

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
    const std::string account = TRY(store::active_account_ref(db));
    const auto stored = TRY(db.query_one_cached(
        "SELECT json_extract(metadata_json, ?3) FROM ondova_trusted_devices WHERE owner_account_ref = ?1 AND "
        "device_id = ?2 AND json_valid(metadata_json)",
        [](const storage::Statement& r) { return r.column_optional_text(0); }, account, std::string(device_id),
        std::string(DELIVERIES_MEMBER)));
    ContinuityPullDeliveries deliveries;
    if (!stored || !*stored) return deliveries;
    const auto value = json::parse_strict(**stored);
    if (!value || !value->is_object()) return deliveries;
    if (const auto c = value->find("conflicts"); c != value->end()) deliveries.conflicts = delivery_mark_of(*c);
    if (const auto m = value->find("blobManifests"); m != value->end()) deliveries.blob_manifests = delivery_mark_of(*m);
    return deliveries;
}

Result<void> record_continuity_pull_deliveries(storage::Connection& db, std::string_view device_id,
                                               const ContinuityPullDeliveries& deliveries) {
    const std::string account = TRY(store::active_account_ref(db));
    const json::Value value = {{"blobManifests", delivery_mark_value(deliveries.blob_manifests)},
                               {"conflicts", delivery_mark_value(deliveries.conflicts)}};
    const std::string text = TRY(json::write_compact(value));
    return db.execute_cached(
        "UPDATE ondova_trusted_devices SET metadata_json = json_set(CASE WHEN json_valid(metadata_json) THEN "
        "metadata_json ELSE '{}' END, ?3, json(?4)) WHERE owner_account_ref = ?1 AND device_id = ?2",
        account, std::string(device_id), std::string(DELIVERIES_MEMBER), text);
}

}  // namespace talix::ondova::ledger
