// Well-formed Velmarr-domain envelopes of every type, built the way the phone
// (and, for the desktop-authored types, the desktop) writes them, for the
// validator's tables and the bridge's tests. Unsigned; callers seal them
// when a test needs the ledger's gate.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "ondova/ledger/records.h"

namespace talix::ondova::velmarr_testing {

// Where the phone's envelopes come from.
struct PhoneOrigin {
    std::string account_ref = "account.42";
    std::string device_id = "device.phone";
    std::string stream_id = "stream.phone.velmarr";
};

// An envelope of the "velmarr" domain with the given type, entity and data.
ledger::ContinuityEventEnvelope velmarr_envelope(const PhoneOrigin& origin, std::string event_id,
                                                 std::string event_type, std::string entity_id, json::Value data,
                                                 std::int64_t revision = 1);

ledger::ContinuityEventEnvelope thread_upsert(const PhoneOrigin& origin, const std::string& conversation_id,
                                              const std::string& title = "Kitchen plans", std::int64_t revision = 1);
ledger::ContinuityEventEnvelope thread_tombstone(const PhoneOrigin& origin, const std::string& conversation_id,
                                                 std::int64_t revision = 2);
ledger::ContinuityEventEnvelope activation_request(const PhoneOrigin& origin, const std::string& activation_id,
                                                   const std::string& conversation_id, std::int64_t generation,
                                                   const std::string& trust_id);
ledger::ContinuityEventEnvelope turn_request(const PhoneOrigin& origin, const std::string& request_id,
                                             const std::string& conversation_id, const std::string& activation_id,
                                             const std::string& causation_id, const std::string& content = "Hello");

// Desktop-authored shapes (origin product "talix", runtime "runtime.desk").
ledger::ContinuityEventEnvelope activation_receipt(const std::string& status);
ledger::ContinuityEventEnvelope turn_status(const std::string& status);
ledger::ContinuityEventEnvelope turn_milestone(const std::string& milestone, std::int64_t sequence);

}  // namespace talix::ondova::velmarr_testing
