#include "ondova/profile_preferences/exchange.h"

#include <string>
#include <vector>

#include "base/failpoint.h"
#include "common/ids.h"
#include "ondova/ledger/records.h"
#include "ondova/profile_preferences/records.h"
#include "ondova/profile_preferences/store.h"
#include "storage/sqlite.h"

namespace talix::ondova::profile_preferences {

namespace {

struct ExchangeRequest {
    std::string request_id;
    std::vector<AgentProfilePreferenceRecord> records;
    std::vector<std::string> acknowledged;
};

bool is_text_equal(const json::Value& body, const char* key, std::string_view expected) {
    const auto found = body.find(key);
    return found != body.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// Every check of the request, in order, before anything is written.
Result<ExchangeRequest> read_request(const accounts::authority::ActiveAccountAuthority& authority,
                                     std::string_view device_id, const json::Value& body) {
    if (!body.is_object() || !is_text_equal(body, "protocolId", EXCHANGE_PROTOCOL_ID) ||
        !is_text_equal(body, "accountRef", authority.owner_account_ref)) {
        return fail(std::string(EXCHANGE_MISMATCH));
    }
    ExchangeRequest request;
    const auto request_id = body.find("requestId");
    if (request_id == body.end() || !request_id->is_string()) return fail(std::string(REQUEST_ID_REQUIRED));
    request.request_id = request_id->get<std::string>();
    TRY(ledger::validate_continuity_id(request.request_id, "requestId"));

    const auto records = body.find("records");
    if (records == body.end()) return fail(std::string(RECORDS_REQUIRED));
    // The reader's own message is not passed on to the phone.
    if (!records->is_array()) return fail(std::string(INVALID_RECORD));
    if (records->size() > MAX_EXCHANGE_RECORDS) return fail(std::string(ORIGIN_OR_BATCH_MISMATCH));
    auto read = read_records_value(*records);
    if (!read) return fail(std::string(INVALID_RECORD));
    request.records = std::move(*read);
    for (const auto& record : request.records) {
        if (record.origin_device_id != device_id) return fail(std::string(ORIGIN_OR_BATCH_MISMATCH));
    }

    if (const auto acks = body.find("acknowledgedRecordIds"); acks != body.end()) {
        if (!acks->is_array()) return fail(std::string(INVALID_ACKNOWLEDGEMENTS));
        for (const auto& id : *acks) {
            if (!id.is_string()) return fail(std::string(INVALID_ACKNOWLEDGEMENTS));
        }
        if (acks->size() > MAX_EXCHANGE_ACKNOWLEDGEMENTS) return fail(std::string(ACKNOWLEDGEMENT_LIMIT));
        request.acknowledged.reserve(acks->size());
        for (const auto& id : *acks) {
            request.acknowledged.push_back(id.get<std::string>());
            TRY(ledger::validate_continuity_id(request.acknowledged.back(), "acknowledgedRecordId"));
        }
    }
    return request;
}

Result<json::Value> merge_and_answer(storage::Connection& db,
                                     const accounts::authority::ActiveAccountAuthority& authority,
                                     std::string_view device_id, const ExchangeRequest& request) {
    const std::string& owner = authority.owner_account_ref;
    json::Value accepted = json::Value::array();
    auto merger = TRY(RecordMerger::prepare(db, owner));
    for (const auto& record : request.records) {
        TRY(merger.merge(record, request.request_id));
        accepted.push_back(record.record_id);
    }
    TALIX_FAILPOINT("profile_preferences.exchange_merged");
    if (!request.acknowledged.empty()) {
        const std::string now = now_rfc3339();
        auto insert = TRY(db.prepare(
            "INSERT INTO ondova_profile_preference_peer_receipts (owner_account_ref, device_id, record_id, "
            "acknowledged_at) SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM ondova_profile_preference_events "
            "WHERE owner_account_ref = ?1 AND record_id = ?3) "
            "ON CONFLICT(owner_account_ref, device_id, record_id) DO NOTHING"));
        for (const auto& id : request.acknowledged) {
            insert.reset();
            TRY(insert.bind_all(owner, device_id, id, now));
            TRY(insert.run());
        }
    }
    const auto winners = TRY(profile_preference_records(db, owner));
    TRY(accounts::authority::assert_unchanged(db, authority));

    json::Value reply = json::Value::object();
    reply["acceptedRecordIds"] = std::move(accepted);
    reply["accountRef"] = owner;
    reply["protocolId"] = EXCHANGE_PROTOCOL_ID;
    reply["records"] = records_value(winners);
    reply["requestId"] = request.request_id;
    return reply;
}

}  // namespace

Result<json::Value> exchange_profile_preferences(storage::Connection& db,
                                                 const accounts::authority::ActiveAccountAuthority& authority,
                                                 std::string_view device_id, const json::Value& body) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    const ExchangeRequest request = TRY(read_request(authority, device_id, body));

    // On its own the exchange takes the write lock before it reads (a read
    // that had to become a write while a push held the lock would fail at
    // once instead of waiting); inside a caller's transaction it is a step
    // of that one.
    if (db.is_autocommit()) {
        auto transaction = TRY(storage::Transaction::begin(db));
        auto reply = TRY(merge_and_answer(db, authority, device_id, request));
        TRY(transaction.commit());
        return reply;
    }
    auto savepoint = TRY(storage::Savepoint::begin(db));
    auto reply = TRY(merge_and_answer(db, authority, device_id, request));
    TRY(savepoint.release());
    return reply;
}

}  // namespace talix::ondova::profile_preferences
