// The content hash vectors the interface's own hashing is checked against
// (web/src/bridge/artifactHash.test.ts reads the same file): each record
// reads, hashes to the stated digest and carries it.
#include <gtest/gtest.h>

#include <fstream>

#include "artifacts/record.h"
#include "base/json.h"
#include "support/build_tree.h"
#include "support/file_text.h"

namespace talix::artifacts {
namespace content_hash_vectors_test {

TEST(ContentHashVectors, EachRecordHashesToItsStatedDigest) {
    std::ifstream in(test::in_source_tree("tests/artifacts/vectors/content_hash.json"));
    const std::string text = ::talix::test::stream_text(in);
    auto vectors = json::parse_strict(text);
    ASSERT_TRUE(vectors) << vectors.error();
    ASSERT_GE(vectors->size(), 3u);
    for (const auto& vector : *vectors) {
        SCOPED_TRACE(vector["name"].get<std::string>());
        auto record = record_from_json(vector["record"].dump());
        ASSERT_TRUE(record) << record.error();
        EXPECT_EQ(record_hash(*record).value(), vector["contentHash"].get<std::string>());
        EXPECT_EQ(record->content_hash, vector["contentHash"].get<std::string>());
    }
}

}  // namespace content_hash_vectors_test
}  // namespace talix::artifacts
