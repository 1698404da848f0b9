// A signed request's body hash and replay hash against the phone's own,
// computed by tests/ondova/pairing/request_hash_peer.py from the wire format
// alone, over 42 number and string literals. Guards the fault where a push
// holding an integer past 64 bits (18446744073709551616) was refused with
// "invalid_request_signature" on every retry: the desktop hashed the digits
// as written while the phone hashes the double it reads (1.8446744073709552e+19).
// Each body is read both ways the listener reads bodies (digits kept, and
// integers past 64 bits as doubles): the hashes must not depend on it.
#include <gtest/gtest.h>

#include "base/json.h"
#include "ondova/listener/http_reply.h"
#include "ondova/pairing/request_auth.h"
#include "support/build_tree.h"
#include "support/child_process.h"

namespace talix::ondova::pairing {
namespace request_hash_test {

TEST(SignedRequestHashes, BodyAndReplayHashesMatchThePhoneForEveryLiteral) {
    auto printed = talix::test::run_checked(
        {"python3", talix::test::in_source_tree("tests/ondova/pairing/request_hash_peer.py")},
        std::chrono::seconds(60));
    ASSERT_TRUE(printed) << printed.error();
    const auto vectors = json::parse_strict(*printed);
    ASSERT_TRUE(vectors) << *printed;
    ASSERT_GE(vectors->size(), 40u);
    for (const auto& vector : *vectors) {
        SCOPED_TRACE(vector["literal"].get<std::string>());
        const std::string text = vector["body"].get<std::string>();
        json::StrictOptions wire;
        wire.duplicate_keys = json::DuplicateKeys::last_wins;
        wire.big_integers = json::BigIntegers::nearest_double;
        for (const auto& [reader, body] :
             {std::pair{"digits kept", listener::json_body(text)},
              std::pair{"as doubles", json::parse_strict(text, wire)}}) {
            SCOPED_TRACE(reader);
            ASSERT_TRUE(body) << body.error();
            const auto material = ondova_v1_request_signature_material(
                "post", "/v1/continuity/sync/push", "session.continuity.vectors", "key.phone.vectors",
                "request.vectors", "2026-03-01T09:15:02Z", std::string("idem-vectors"), *body);
            ASSERT_TRUE(material) << material.error();
            EXPECT_EQ((*material)["bodyHash"], vector["bodyHash"]) << vector["canonical"];
            const auto replay = ondova_v1_request_replay_hash("post", "/v1/continuity/sync/push",
                                                              "session.continuity.vectors", "key.phone.vectors",
                                                              "request.vectors", std::string("idem-vectors"), *body);
            ASSERT_TRUE(replay) << replay.error();
            EXPECT_EQ(*replay, vector["replayHash"].get<std::string>());
        }
    }
}

}  // namespace request_hash_test
}  // namespace talix::ondova::pairing
