#include "velmarr_fixture.h"

#include "crypto/sha256.h"

namespace talix::ondova::velmarr_testing {

namespace velmarr_fixture {

std::string binding_of(const std::string& account_ref, const std::string& conversation_id) {
    return "binding.velmarr." + talix::crypto::sha256_hex(account_ref + ":" + conversation_id).substr(0, 24);
}

json::Value watermarks() {
    return {{"native", {{"streamId", "stream.native"}, {"lastSequence", 4}, {"lastEventId", "event.native.4"}}},
            {"zurirorer", {{"streamId", "stream.zurirorer"}, {"lastSequence", 0}, {"lastEventId", nullptr}}}};
}

ledger::ContinuityEventEnvelope desktop(std::string event_type, std::string entity_id, json::Value data,
                                        std::string correlation) {
    PhoneOrigin origin;
    auto e = velmarr_envelope(origin, "event.desk." + entity_id, std::move(event_type), entity_id, std::move(data));
    e.origin.product = "talix";
    e.origin.device_id = "device.desk";
    e.origin.runtime_id = "runtime.desk";
    e.correlation_id = std::move(correlation);
    return e;
}

}  // namespace velmarr_fixture

using namespace velmarr_fixture;

ledger::ContinuityEventEnvelope velmarr_envelope(const PhoneOrigin& origin, std::string event_id,
                                                 std::string event_type, std::string entity_id, json::Value data,
                                                 std::int64_t revision) {
    ledger::ContinuityEventEnvelope e;
    e.event_id = std::move(event_id);
    e.stream_id = origin.stream_id;
    e.stream_sequence = 1;
    e.hlc = {"2026-03-01T09:15:02Z", 0, origin.device_id};
    e.occurred_at = "2026-03-01T09:15:02Z";
    e.entity_id = entity_id;
    e.revision = revision;
    e.origin = {origin.account_ref, "ondova", origin.device_id, "runtime.phone"};
    e.correlation_id = entity_id;
    e.causation_id = e.event_id;
    e.payload.domain = "velmarr";
    e.payload.event_type = std::move(event_type);
    e.payload.entity_id = std::move(entity_id);
    e.payload.data = std::move(data);
    e.integrity.hash_algorithm = "sha256";
    e.signature.algorithm = "Ed25519";
    e.signature.key_id = "key.phone";
    return e;
}

ledger::ContinuityEventEnvelope thread_upsert(const PhoneOrigin& origin, const std::string& conversation_id,
                                              const std::string& title, std::int64_t revision) {
    const std::string binding = binding_of(origin.account_ref, conversation_id);
    json::Value data = {{"agentId", "velmarr"},   {"bindingId", binding}, {"conversationId", conversation_id},
                        {"title", title},         {"origin", "native_ondova"}, {"archived", false}};
    return velmarr_envelope(origin, "event.phone.thread." + conversation_id + "." + std::to_string(revision),
                            "velmarr.thread.upserted", binding, std::move(data), revision);
}

ledger::ContinuityEventEnvelope thread_tombstone(const PhoneOrigin& origin, const std::string& conversation_id,
                                                 std::int64_t revision) {
    const std::string binding = binding_of(origin.account_ref, conversation_id);
    json::Value data = {{"agentId", "velmarr"}, {"bindingId", binding}, {"conversationId", conversation_id},
                        {"archived", true}};
    auto e = velmarr_envelope(origin, "event.phone.tomb." + conversation_id + "." + std::to_string(revision),
                              "velmarr.thread.tombstoned", binding, std::move(data), revision);
    e.tombstone = true;
    return e;
}

ledger::ContinuityEventEnvelope activation_request(const PhoneOrigin& origin, const std::string& activation_id,
                                                   const std::string& conversation_id, std::int64_t generation,
                                                   const std::string& trust_id) {
    json::Value data = {{"agentId", "velmarr"},
                        {"activationId", activation_id},
                        {"conversationId", conversation_id},
                        {"source", "native_ondova"},
                        {"target", "talix_os"},
                        {"accountGeneration", generation},
                        {"trustId", trust_id},
                        {"watermarks", watermarks()},
                        {"selectedReceiptRefs", json::Value::array({"receipt.one"})},
                        {"redactionCount", 2},
                        {"contentHash", std::string(64, 'a')}};
    return velmarr_envelope(origin, "event.phone.activation." + activation_id, "velmarr.activation.requested",
                            activation_id, std::move(data));
}

ledger::ContinuityEventEnvelope turn_request(const PhoneOrigin& origin, const std::string& request_id,
                                             const std::string& conversation_id, const std::string& activation_id,
                                             const std::string& causation_id, const std::string& content) {
    json::Value data = {{"agentId", "velmarr"},           {"conversationId", conversation_id},
                        {"requestId", request_id},        {"messageId", "message." + request_id},
                        {"content", content},             {"attachmentRefs", json::Value::array()},
                        {"activationId", activation_id}};
    auto e = velmarr_envelope(origin, "event.phone.turn." + request_id, "velmarr.turn.requested", request_id,
                              std::move(data));
    e.causation_id = causation_id;
    return e;
}

ledger::ContinuityEventEnvelope activation_receipt(const std::string& status) {
    PhoneOrigin origin;
    auto request = activation_request(origin, "activation.one", "conversation.one", 3, "trust.one");
    json::Value data = request.payload.data;
    data["receiptId"] = "receipt.velmarr.activation.one";
    data["status"] = status;
    return desktop("velmarr.activation.receipted", "receipt.velmarr.activation.one", std::move(data),
                   "activation.one");
}

ledger::ContinuityEventEnvelope turn_status(const std::string& status) {
    json::Value data = {{"agentId", "velmarr"},
                        {"lifecycleId", "lifecycle.velmarr.one"},
                        {"requestId", "request.one"},
                        {"conversationId", "conversation.one"},
                        {"status", status},
                        {"receiptId", "receipt.velmarr.turn.one"},
                        {"runtimeId", "runtime.desk"},
                        {"summary", "Queued"},
                        {"proofRefs", json::Value::array()}};
    return desktop("velmarr.turn.status", "lifecycle.velmarr.one", std::move(data), "request.one");
}

ledger::ContinuityEventEnvelope turn_milestone(const std::string& milestone, std::int64_t sequence) {
    json::Value data = {{"agentId", "velmarr"},
                        {"milestoneId", "milestone.velmarr.one"},
                        {"lifecycleId", "lifecycle.velmarr.one"},
                        {"requestId", "request.one"},
                        {"conversationId", "conversation.one"},
                        {"sequence", sequence},
                        {"milestone", milestone},
                        {"label", "Instruction accepted"}};
    return desktop("velmarr.turn.milestone", "milestone.velmarr.one", std::move(data), "request.one");
}

}  // namespace talix::ondova::velmarr_testing
