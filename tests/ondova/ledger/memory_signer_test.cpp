// An envelope signed by the memory signer (the desktop's memory continuity
// events) reads as a continuity envelope, and its content hash and signed
// bytes recompute equal from the decoded record.
#include <gtest/gtest.h>

#include <string>

#include "crypto/bytes.h"
#include "dispatcher/record_codec.h"
#include "memory/hooks/continuity_signing.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/shape.h"

namespace talix::ondova::ledger {
namespace memory_signer_test {

memory::hooks::SignedMemoryContinuityEnvelope signed_memory_event() {
    auto record = dispatcher::read_text<memory::types::MemoryRecord>(
        R"({"memoryId":"memory.fact.one","kind":"journal","title":"Prefers tea","markdown":"Drinks tea",)"
        R"("data":{"key":"drink","ratio":1e16},"fieldClassification":"standard","tags":["drinks"],"links":[],)"
        R"("projectId":null,"threadId":null,"provenance":{"sourceKind":"talix_desktop_operator",)"
        R"("sourceId":"account.42","originAgentId":"agent.writer","originDeviceId":"device.desk",)"
        R"("capturedAt":"2025-05-01T10:00:00Z","evidenceRefs":[]},"confidence":1.0,"freshUntil":null,)"
        R"("assertionState":"active","correctionOf":null,"revision":2,"tombstone":false,)"
        R"("hlc":{"wallTime":"2025-05-01T10:00:00Z","counter":3,"nodeId":"device.desk"},)"
        R"("originDeviceId":"device.desk","eventId":"event.memory.one","contentHash":"abc",)"
        R"("createdAt":"2025-05-01T09:00:00Z","updatedAt":"2025-05-01T10:00:00Z"})");
    EXPECT_TRUE(record) << record.error();
    auto event = memory::hooks::MemoryContinuityEvent::from_record(*record, memory::hooks::OPERATION_UPSERTED);
    EXPECT_TRUE(event) << event.error();
    auto request = memory::hooks::prepare_signing_request(
        *event, {"account.42", "stream.memory.account.42.device.desk", 7, "runtime.desk", "corr.one", "cause.one",
                 std::string(64, 'e')});
    EXPECT_TRUE(request) << request.error();
    const std::string seed(32, '\x09');
    auto signed_envelope = std::move(*request).sign_with_ed25519("key.desk", crypto::as_bytes(seed));
    EXPECT_TRUE(signed_envelope) << signed_envelope.error();
    return *signed_envelope;
}

TEST(ContinuityMemorySigner, SignedMemoryEventDecodesAndRecomputesItsHashes) {
    const auto signed_envelope = signed_memory_event();
    const auto from_tree = decode_envelope_tree(memory::hooks::to_value(signed_envelope));
    ASSERT_TRUE(from_tree.has_value()) << from_tree.error();
    const auto from_text = decode_envelope_text(memory::hooks::to_text(signed_envelope).value());
    ASSERT_TRUE(from_text.has_value()) << from_text.error();
    EXPECT_EQ(*from_text, *from_tree);
    EXPECT_EQ(continuity_content_hash(*from_tree).value(), signed_envelope.integrity.content_hash);
    EXPECT_EQ(from_tree->integrity.previous_event_hash, std::string(64, 'e'));
    EXPECT_EQ(from_tree->signature.algorithm, "Ed25519");
    EXPECT_EQ(from_tree->signature.value.size(), 86U);
    // The memory shape rules accept what the desktop's own signer emits.
    const auto shape = validate_memory_projection_shape(*from_tree);
    EXPECT_TRUE(shape.has_value()) << shape.error();
}

}  // namespace memory_signer_test
}  // namespace talix::ondova::ledger
