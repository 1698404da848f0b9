// Canonical JSON of the continuity wire form, the content hash and signed
// bytes of an envelope, and the blob manifest helpers.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "base/canonical_json.h"
#include "base/json.h"
#include "envelope_fixture.h"
#include "ondova/ledger/hashing.h"

namespace talix::ondova::ledger {
namespace hashing_test {

std::string canonical_of(std::string_view text) {
    auto value = json::parse_strict(text, {.duplicate_keys = json::DuplicateKeys::last_wins, .big_integers = json::BigIntegers::nearest_double});
    EXPECT_TRUE(value.has_value()) << text;
    return json::canonical_json(*value).value();
}

TEST(ContinuityHashing, WorkedExampleGivesItsTextAndHash) {
    const std::string text = canonical_of(
        R"({"tombstone": false, "b": [3, 1.50, "x\ty/\u001f"], "a": {"é": true, "Z": null}, "n": -0, "big": 1E21})");
    EXPECT_EQ(text, "{\"a\":{\"Z\":null,\"\xC3\xA9\":true},\"b\":[3,1.5,\"x\\ty/\\u001f\"],\"big\":1e+21,\"n\":-0.0,"
                    "\"tombstone\":false}");
    EXPECT_EQ(continuity_hash(text), "6c1e139e56277d6c8d5227631b0e14a31ee7972f02cddcce0006455811528180");
}

TEST(ContinuityHashing, NumberAndNameTextsFollowTheWireForm) {
    const struct {
        const char* input;
        const char* canonical;
    } cases[] = {
        {"1", "1"},
        {"1.0", "1.0"},
        {"1e0", "1.0"},
        {"100.0", "100.0"},
        {"0.1", "0.1"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e+16"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"-0", "-0.0"},
        {"5e-324", "5e-324"},
        {"{}", "{}"},
        {"[]", "[]"},
        {R"("\u0000\u007f/\u2028")", "\"\\u0000\x7f/\xE2\x80\xA8\""},
        {R"({"é":1,"b":1,"big":1,"a":1,"_":1,"B":1})", "{\"B\":1,\"_\":1,\"a\":1,\"b\":1,\"big\":1,\"\xC3\xA9\":1}"},
        {R"({"streamSequence":1,"streamId":1,"eventId":1,"entityId":1})",
         R"({"entityId":1,"eventId":1,"streamId":1,"streamSequence":1})"},
        // Code point order, not UTF-16 order: U+FB01 before U+1F600.
        {"{\"\xF0\x9F\x98\x80\":1,\"\xEF\xAC\x81\":2}", "{\"\xEF\xAC\x81\":2,\"\xF0\x9F\x98\x80\":1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(canonical_of(c.input), c.canonical);
    }
}

// Which of the two hashed texts a change of one member reaches.
TEST(ContinuityHashing, EachMemberReachesTheHashesTheWireFormSays) {
    auto base = testing::sample_envelope();
    base.integrity.content_hash = continuity_content_hash(base).value();
    base.signature.value = "sig";
    const std::string base_hash = continuity_content_hash(base).value();
    const std::string base_signed = canonical_signed_envelope(base).value();
    const struct {
        const char* name;
        std::function<void(ContinuityEventEnvelope&)> change;
        bool content_hash;
        bool signed_bytes;
    } cases[] = {
        {"signature.value", [](auto& e) { e.signature.value = "other"; }, false, false},
        {"signature.keyId", [](auto& e) { e.signature.key_id = "key.other"; }, false, false},
        {"signature.algorithm", [](auto& e) { e.signature.algorithm = "ES256"; }, false, false},
        {"integrity.previousEventHash", [](auto& e) { e.integrity.previous_event_hash = std::string(64, 'a'); }, false,
         true},
        {"integrity.contentHash", [](auto& e) { e.integrity.content_hash = std::string(64, 'b'); }, false, true},
        {"payload.data byte", [](auto& e) { e.payload.data["cardKind"] = "notf"; }, true, true},
        {"payload.data signature member", [](auto& e) { e.payload.data["signature"] = "x"; }, true, true},
        {"tombstone", [](auto& e) { e.tombstone = true; }, true, true},
        {"hlc.counter", [](auto& e) { e.hlc.counter = 1; }, true, true},
        {"eventId", [](auto& e) { e.event_id = "event.other"; }, true, true},
        {"origin.product", [](auto& e) { e.origin.product = "talix"; }, true, true},
        {"causationId", [](auto& e) { e.causation_id = "cause.two"; }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = base;
        c.change(changed);
        EXPECT_EQ(continuity_content_hash(changed).value() != base_hash, c.content_hash);
        EXPECT_EQ(canonical_signed_envelope(changed).value() != base_signed, c.signed_bytes);
        // The push's checks take both from one value form: the same texts.
        const auto digests = continuity_envelope_digests(changed);
        EXPECT_EQ(digests.content_hash, continuity_content_hash(changed));
        EXPECT_EQ(digests.signed_envelope, canonical_signed_envelope(changed));
    }
    {
        // A text that is not UTF-8 fails both with the writer's sentence.
        auto broken = base;
        broken.payload.data["text"] = "\xff";
        const auto digests = continuity_envelope_digests(broken);
        ASSERT_FALSE(digests.content_hash.has_value());
        EXPECT_EQ(digests.content_hash, continuity_content_hash(broken));
        EXPECT_EQ(digests.signed_envelope, canonical_signed_envelope(broken));
    }
}

TEST(ContinuityHashing, SignedBytesHoldTheNullPreviousHashAndNoSignature) {
    auto e = testing::sample_envelope();
    testing::seal(e, testing::test_seed());
    const std::string text = canonical_signed_envelope(e).value();
    EXPECT_NE(text.find(R"("integrity":{"contentHash":")" + e.integrity.content_hash +
                        R"(","hashAlgorithm":"sha256","previousEventHash":null})"),
              std::string::npos);
    EXPECT_EQ(text.find("\"signature\""), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"causationId":"cause.one","correlationId":"corr.one","entityId":"card.one",)"));
}

// The signed bytes read back and written canonically again are the same
// bytes, so a verifier may check them as they are: a fault here would let one
// reader accept what the other refuses.
TEST(ContinuityHashing, SignedBytesReadBackAreTheirOwnCanonicalText) {
    json::Value deep = json::Value::array();
    for (int i = 0; i < 120; ++i) deep = json::Value::array({deep});
    const struct {
        const char* name;
        json::Value data;
    } cases[] = {
        {"empty object", json::Value::object()},
        {"escapes and controls", {{"text", "q\"\\/\b\f\n\r\t\x01\x1f\x7f"}}},
        {"nul inside a text", {{"text", std::string("a\0b", 3)}}},
        {"line and paragraph separators", {{"text", "\xE2\x80\xA8\xE2\x80\xA9"}}},
        {"astral and combining text", {{"\xF0\x9F\x98\x80", "e\xCC\x81"}, {"\xEF\xAC\x81", 1}}},
        {"integer edges", {{"max", std::numeric_limits<std::uint64_t>::max()},
                           {"min", std::numeric_limits<std::int64_t>::min()},
                           {"zero", 0}}},
        {"doubles", {{"big", 1.8446744073709552e19}, {"tiny", 5e-324}, {"negZero", -0.0}, {"whole", 100.0},
                     {"e16", 1e16}, {"small", 0.000001}, {"tenth", 0.1}}},
        {"nesting near the bound", {{"deep", deep}}},
        {"mixed arrays", {{"list", json::Value::array({nullptr, true, false, "", 1, -1, 1.5, json::Value::object()})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = testing::sample_envelope(2);
        e.payload.data = c.data;
        e.integrity.previous_event_hash = std::string(64, 'a');
        const std::string bytes = canonical_signed_envelope(e).value();
        const auto read = json::parse_strict(bytes);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(json::canonical_json(*read).value(), bytes);
    }
    auto first = testing::sample_envelope(1);
    first.integrity.previous_event_hash.reset();
    const std::string bytes = canonical_signed_envelope(first).value();
    EXPECT_EQ(json::canonical_json(json::parse_strict(bytes).value()).value(), bytes);
}

TEST(ContinuityHashing, Sha256FormIsExactlySixtyFourLowerHexDigits) {
    const std::string good(64, 'a');
    const struct {
        std::string text;
        bool expected;
    } cases[] = {
        {good, true},
        {std::string(32, '0') + std::string(32, 'f'), true},
        {std::string(63, 'a') + "A", false},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {"sha256:" + std::string(57, 'a'), false},
        {" " + std::string(63, 'a'), false},
        {std::string(63, 'a') + "g", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_sha256(c.text), c.expected);
    }
}

TEST(ContinuityHashing, ManifestMembersAreReadStrictly) {
    const json::Value manifest = json::parse_strict(
        R"({"byteLength":-1,"chunkCount":5.0,"big":9223372036854775808,"max":9223372036854775807,"text":"5",
            "blobId":" ","empty":"","sha256":7})").value();
    EXPECT_EQ(manifest_number(manifest, "byteLength"), -1);
    EXPECT_EQ(manifest_number(manifest, "max"), 9223372036854775807);
    for (const char* absent : {"chunkCount", "big", "text", "missing"}) {
        SCOPED_TRACE(absent);
        EXPECT_EQ(manifest_number(manifest, absent), std::nullopt);
    }
    EXPECT_EQ(manifest_number(json::Value::array(), "byteLength"), std::nullopt);
    EXPECT_EQ(manifest_string(manifest, "blobId").value(), " ");
    for (const char* refused : {"empty", "sha256", "missing"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(manifest_string(manifest, refused).error(), std::string("Continuity blob manifest requires ") + refused);
    }
    EXPECT_EQ(manifest_string(json::Value("x"), "blobId").error(), "Continuity blob manifest requires blobId");
}

TEST(ContinuityHashing, RawBlobDataIsFoundByNameAtAnyDepth) {
    const struct {
        const char* json;
        bool expected;
    } cases[] = {
        {R"({"a":[[[{"DATA":1}]]]})", true},
        {R"({"Data":null})", true},
        {R"([{"x":{"data":{}}}])", true},
        {R"({"metadata":1,"data ":2,"v":"data"})", false},
        {R"("data")", false},
        {"null", false},
        {"1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(contains_raw_blob_data(json::parse_strict(c.json).value()), c.expected);
    }
}

}  // namespace hashing_test
}  // namespace talix::ondova::ledger
