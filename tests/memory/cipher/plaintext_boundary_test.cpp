// The plaintext boundary of sensitive records: which classifications may be
// stored in the clear, the sealing request built from a record, and the
// placeholder that takes a sealed record's place, sealed and opened again
// through a real cipher.
#include <gtest/gtest.h>

#include "dispatcher/record_codec.h"
#include "memory/cipher/plaintext_boundary.h"

namespace talix::memory::cipher {
namespace plaintext_boundary_test {

using types::MemoryFieldClassification;

types::MemoryRecord sensitive_record() {
    auto record = dispatcher::read_text<types::MemoryRecord>(
        R"({"memoryId":"memory.fact.0001","kind":"fact","title":"Bank PIN","markdown":"1234",)"
        R"("data":{"z":1,"a":{"y":true,"b":null}},"fieldClassification":"sensitive",)"
        R"("tags":["bank"],"links":["memory.fact.0002"],"projectId":"project.home","threadId":null,)"
        R"("provenance":{"sourceKind":"chat","sourceId":null,"originAgentId":"ruvek",)"
        R"("originDeviceId":"device.desk","capturedAt":"2024-05-01T10:00:00Z","evidenceRefs":[]},)"
        R"("confidence":0.5,"freshUntil":null,"assertionState":"active","correctionOf":null,"revision":3,)"
        R"("tombstone":false,"hlc":{"wallTime":"2024-05-01T10:00:00Z","counter":1,"nodeId":"device.desk"},)"
        R"("originDeviceId":"device.desk","eventId":"event.memory.0003","contentHash":"abc",)"
        R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z"})");
    EXPECT_TRUE(record) << record.error();
    return record.value_or(types::MemoryRecord{});
}

TEST(PlaintextBoundary, OnlyStandardRecordsStayInTheClear) {
    struct Case {
        MemoryFieldClassification classification;
        std::string error;
    };
    const std::vector<Case> cases = {
        {MemoryFieldClassification::standard, ""},
        {MemoryFieldClassification::restricted,
         "restricted memory must be reviewed and explicitly reclassified before use"},
        {MemoryFieldClassification::sensitive,
         "sensitive memory requires the authenticated field cipher; plaintext persistence is disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        types::MemoryRecord record = sensitive_record();
        record.field_classification = c.classification;
        // Text that the secret screen would flag is no concern of the boundary.
        record.markdown = "password=hunter2";
        const auto checked = enforce_plaintext_boundary(record);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(PlaintextBoundary, CipherRequestsCarryTheCanonicalContentAndTheVersion) {
    for (const auto classification : {MemoryFieldClassification::standard, MemoryFieldClassification::restricted}) {
        types::MemoryRecord record = sensitive_record();
        record.field_classification = classification;
        const auto refused = prepare_field_cipher_request(record);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "field cipher requests are only valid for sensitive memory");
    }
    const auto request = prepare_field_cipher_request(sensitive_record());
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->context, MemoryCipherContext::for_sealed_fields("memory.fact.0001", "event.memory.0003", 3));
    EXPECT_EQ(request->plaintext.reveal(),
              R"({"correctionOf":null,"data":{"a":{"b":null,"y":true},"z":1},"links":["memory.fact.0002"],)"
              R"("markdown":"1234","projectId":"project.home","tags":["bank"],"threadId":null,"title":"Bank PIN"})");
    // The order of data's members in the record does not matter.
    types::MemoryRecord reordered = sensitive_record();
    reordered.data = json::Value::parse(R"({"a":{"b":null,"y":true},"z":1})");
    EXPECT_EQ(prepare_field_cipher_request(reordered)->plaintext.reveal(), request->plaintext.reveal());
}

TEST(PlaintextBoundary, RedactionKeepsOnlyThePlaceholderAndTheSealedPayloadOpens) {
    SecretBuffer key(FIELD_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(7 * i);
    auto cipher = Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.test", std::move(key));
    ASSERT_TRUE(cipher) << cipher.error();

    const types::MemoryRecord record = sensitive_record();
    auto request = prepare_field_cipher_request(record);
    ASSERT_TRUE(request) << request.error();
    auto sealed = (*cipher)->seal(*request);
    ASSERT_TRUE(sealed) << sealed.error();

    const types::MemoryRecord redacted = redact_sensitive_record(record, *sealed);
    types::MemoryRecord expected = record;
    expected.title = "Protected memory";
    expected.markdown = "";
    expected.data = json::Value::parse(R"({"algorithm":"A256GCM","ciphertextHash":")" + sealed->ciphertext_hash +
                                       R"(","keyId":"key.memory.fields.test","sealed":true})");
    expected.tags.clear();
    expected.links.clear();
    expected.project_id.reset();
    EXPECT_EQ(redacted, expected);
    const std::string text = dispatcher::to_plain(redacted).dump();
    EXPECT_EQ(text.find(sealed->nonce), std::string::npos);
    EXPECT_EQ(text.find(sealed->ciphertext), std::string::npos);
    EXPECT_EQ(text.find("Bank PIN"), std::string::npos);

    // The reader rebuilds the context from the stored version and opens it.
    auto opened = (*cipher)->open(
        MemoryCipherContext::for_sealed_fields(redacted.memory_id, redacted.event_id, redacted.revision), *sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->reveal(), request->plaintext.reveal());
}

}  // namespace plaintext_boundary_test
}  // namespace talix::memory::cipher
