// The file import as the interface drives it: begin, the missing chunks,
// finalize and commit under the contract, and every step refused when the
// contract, the identity or the record does not hold.
#include "crypto/sha256.h"
#include "ondova/artifacts/artifacts_fixture.h"

namespace talix::artifacts::commands {
namespace import_test {

using ondova::artifacts::testing::ArtifactContinuityTest;
using ondova::artifacts::testing::make_artifact;

json::Value bytes_of(std::string_view bytes) {
    json::Value out = json::Value::array();
    for (const unsigned char c : bytes) out.push_back(static_cast<unsigned>(c));
    return out;
}

json::Value manifest_for(std::string_view blob_id, std::string_view bytes, std::uint64_t chunk) {
    json::Value hashes = json::Value::array();
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk)
        hashes.push_back(crypto::sha256_hex(bytes.substr(offset, chunk)));
    return json::Value{{"blobId", blob_id},          {"sha256", crypto::sha256_hex(bytes)},
                       {"byteLength", bytes.size()}, {"chunkSize", chunk},
                       {"chunkHashes", hashes},      {"fileName", "report.pdf"},
                       {"mediaType", "application/pdf"}};
}

constexpr std::string_view CONTENT = "a file of twenty-six bytes";
constexpr std::string_view RESTART = "account_authority_changed: restart file import under the current account";
constexpr std::string_view NOT_BOUND = "artifact_import_invalid: record does not match the verified file import";

class FileImportTest : public ArtifactContinuityTest {
protected:
    // Every call goes as the window sends it: its arguments as JSON text,
    // read by the dispatcher where the command runs (bytes in one pass).
    test::CommandAnswer call(const std::string& command, const json::Value& arguments = json::Value::object()) {
        return call_as_page(command, arguments);
    }
    json::Value begin(std::string_view blob, std::string_view artifact_id) {
        const auto begun =
            call("begin_artifact_file_import", {{"manifest", manifest_for(blob, CONTENT, 8)}, {"artifactId", artifact_id}});
        EXPECT_TRUE(begun.ok) << begun.error();
        return begun.value;
    }
    void upload(const json::Value& scope) {
        for (std::uint64_t i = 0; i * 8 < CONTENT.size(); ++i) {
            const auto put = call("put_artifact_file_import_chunk",
                                  {{"scope", scope}, {"index", i}, {"bytes", bytes_of(CONTENT.substr(i * 8, 8))}});
            ASSERT_TRUE(put.ok) << put.error();
        }
    }
    json::Value record_request(std::string_view artifact_id, std::optional<std::string> blob_id,
                               std::optional<std::int64_t> expected = std::nullopt,
                               std::string_view title = "Report") {
        auto record = make_artifact(artifact_id, title, expected ? *expected + 1 : 1,
                                    ::talix::artifacts::ArtifactKind::file);
        record.blob_id = blob_id;
        record = ondova::artifacts::testing::rehash(record);
        return request(record, expected);
    }
    std::int64_t records() { return count("SELECT COUNT(*) FROM artifact_records"); }
};

TEST_F(FileImportTest, AFileImportedEndToEndIsCommittedAndQueued) {
    const auto begun = begin("blob.report", "  report.1  ");
    const json::Value& scope = begun["scope"];
    EXPECT_EQ(scope["accountRef"], "account.7");
    EXPECT_EQ(scope["authorityRevision"], authority().authority_revision);
    EXPECT_EQ(scope["blobId"], "blob.report");
    EXPECT_EQ(scope["artifactId"], "report.1");
    EXPECT_EQ(begun["resume"]["missingChunkIndexes"], json::Value::array({0, 1, 2, 3}));
    EXPECT_TRUE(begun["existingRecord"].is_null());

    upload(scope);
    // Begun again, the import resumes where the store stands.
    EXPECT_EQ(begin("blob.report", "report.1")["resume"]["complete"], true);
    const auto finalized = call("finalize_artifact_file_import", {{"scope", scope}});
    ASSERT_TRUE(finalized.ok) << finalized.error();
    EXPECT_EQ(finalized.value.dump(), R"({"verified":true})");

    const auto committed = call("commit_artifact_file_import",
                                {{"scope", scope}, {"request", record_request("report.1", "blob.report")}});
    ASSERT_TRUE(committed.ok) << committed.error();
    EXPECT_EQ(committed.value["write"]["applied"], true);
    EXPECT_EQ(committed.value["sync"]["artifactId"], "report.1");
    EXPECT_EQ(begin("blob.report", "report.1")["existingRecord"]["blobId"], "blob.report");

    // A second commit of other content expecting a stale revision is
    // recorded as a conflict and queues nothing (the same content again is
    // a retry, answered as the stored revision).
    const auto stale = call("commit_artifact_file_import",
                            {{"scope", scope}, {"request", record_request("report.1", "blob.report", 5, "Report v2")}});
    ASSERT_TRUE(stale.ok) << stale.error();
    EXPECT_EQ(stale.value["write"]["applied"], false);
    EXPECT_TRUE(stale.value["sync"].is_null());
}

TEST_F(FileImportTest, ArtifactIdentitiesOutsideOneTo256BytesAreRefused) {
    struct Case {
        const char* name;
        std::string id;
        bool accepted;
    };
    const Case cases[] = {
        {"256 bytes", std::string(256, 'a'), true},
        {"256 bytes wrapped in spaces", " " + std::string(256, 'b') + " ", true},
        {"257 bytes", std::string(257, 'a'), false},
        {"blank", " \t ", false},
        {"empty", "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto begun = call("begin_artifact_file_import",
                                {{"manifest", manifest_for("blob." + std::to_string(++n), CONTENT, 8)},
                                 {"artifactId", c.id}});
        ASSERT_EQ(begun.ok, c.accepted) << begun.error();
        if (!c.accepted) {
            EXPECT_EQ(begun.error(), "artifact_import_invalid: artifact identity is invalid");
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests"), 2);
}

TEST_F(FileImportTest, LaterStepsRefuseAContractOfAnotherAuthority) {
    const json::Value scope = begin("blob.r", "r.1")["scope"];
    json::Value off_by_one = scope;
    off_by_one["authorityRevision"] = scope["authorityRevision"].get<std::int64_t>() + 1;
    json::Value other_account = scope;
    other_account["accountRef"] = "account.8";
    json::Value as_array = json::Value::array(
        {scope["accountRef"], off_by_one["authorityRevision"], scope["blobId"], scope["artifactId"]});
    for (const auto& bad : {off_by_one, other_account, as_array}) {
        SCOPED_TRACE(bad.dump());
        const std::pair<std::string, json::Value> steps[] = {
            {"put_artifact_file_import_chunk", {{"scope", bad}, {"index", 0}, {"bytes", bytes_of(CONTENT.substr(0, 8))}}},
            {"finalize_artifact_file_import", {{"scope", bad}}},
            {"commit_artifact_file_import", {{"scope", bad}, {"request", record_request("r.1", "blob.r")}}},
        };
        for (const auto& [name, args] : steps) {
            SCOPED_TRACE(name);
            const auto answer = call(name, args);
            ASSERT_FALSE(answer.ok);
            EXPECT_EQ(answer.error(), RESTART);
        }
    }
    // Another account signed in meanwhile: the contract of the first is void.
    sign_in(8);
    const auto switched = call("finalize_artifact_file_import", {{"scope", scope}});
    ASSERT_FALSE(switched.ok);
    EXPECT_EQ(switched.error(), RESTART);
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks"), 0);
    // A contract without one of its four keys does not decode.
    json::Value partial = scope;
    partial.erase("blobId");
    EXPECT_FALSE(call("finalize_artifact_file_import", {{"scope", partial}}).ok);
}

TEST_F(FileImportTest, ACommitMustNameTheImportsFinalisedBlobAndArtifact) {
    const json::Value scope = begin("blob.c", "c.1")["scope"];
    upload(scope);
    struct Case {
        const char* name;
        std::string artifact_id;
        std::optional<std::string> blob_id;
    };
    const Case before_finalize[] = {
        // Regression: a record naming a blob that was never finalised used to
        // be written and queued for the phone.
        {"blob not finalised", "c.1", "blob.c"},
    };
    const Case always[] = {
        {"no blobId", "c.1", std::nullopt},
        {"another blob", "c.1", "blob.other"},
        {"another artifact", "c.2", "blob.c"},
    };
    for (const auto& c : before_finalize) {
        SCOPED_TRACE(c.name);
        const auto answer = call("commit_artifact_file_import",
                                 {{"scope", scope}, {"request", record_request(c.artifact_id, c.blob_id)}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), NOT_BOUND);
    }
    ASSERT_TRUE(call("finalize_artifact_file_import", {{"scope", scope}}).ok);
    for (const auto& c : always) {
        SCOPED_TRACE(c.name);
        const auto answer = call("commit_artifact_file_import",
                                 {{"scope", scope}, {"request", record_request(c.artifact_id, c.blob_id)}});
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), NOT_BOUND);
    }
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ondova_continuity_ledger"), 0);
}

TEST_F(FileImportTest, BeginningOnATombstonedArtifactReturnsItsCurrentRecord) {
    ASSERT_TRUE(call("write_artifact_record", {{"request", request(make_artifact("old", "Old"))}}).ok);
    ASSERT_TRUE(call("tombstone_artifact_record", {{"artifactId", "old"}, {"expectedRevision", 1}}).ok);
    const auto begun = begin("blob.old", "old");
    EXPECT_EQ(begun["existingRecord"]["tombstone"], true);
    EXPECT_EQ(begun["existingRecord"]["revision"], 2);
}

// The scope, the chunk index and the byte arrays are decoded before any
// step runs: a value outside its type or range ends the call with the
// argument error naming the key, and nothing reaches the store.
TEST_F(FileImportTest, MalformedScopeIndexAndBytesAreRefusedBeforeTheStore) {
    const json::Value scope = begin("blob.bad", "bad.1")["scope"];
    const json::Value chunk = bytes_of(CONTENT.substr(0, 8));
    const auto with_revision = [&](json::Value revision) {
        json::Value changed = scope;
        changed["authorityRevision"] = std::move(revision);
        return changed;
    };
    const json::Value two_to_63 = json::Value(std::uint64_t{1} << 63);
    ASSERT_TRUE(call("accept_artifact_blob_manifest", {{"manifest", manifest_for("blob.plain", CONTENT, 8)}}).ok);
    const std::string scope_error = "invalid args `scope` for command `put_artifact_file_import_chunk`: ";
    const std::string bytes_error = "invalid args `bytes` for command `put_artifact_file_import_chunk`: ";
    const struct {
        const char* name;
        std::string command;
        json::Value args;
        std::string error;
    } cases[] = {
        {"revision 2^63", "put_artifact_file_import_chunk",
         {{"scope", with_revision(two_to_63)}, {"index", 0}, {"bytes", chunk}},
         scope_error + "field `authorityRevision`: invalid value: integer out of range, expected a 64-bit signed integer"},
        {"revision 1.5", "put_artifact_file_import_chunk",
         {{"scope", with_revision(1.5)}, {"index", 0}, {"bytes", chunk}},
         scope_error + "field `authorityRevision`: invalid type: a floating-point number, expected a 64-bit signed integer"},
        {"revision as text", "finalize_artifact_file_import",
         {{"scope", with_revision("1")}},
         "invalid args `scope` for command `finalize_artifact_file_import`: field `authorityRevision`: invalid type: a "
         "string, expected a 64-bit signed integer"},
        {"revision 2^63 in the array form", "finalize_artifact_file_import",
         {{"scope", json::Value::array({scope["accountRef"], two_to_63, scope["blobId"], scope["artifactId"]})}},
         "invalid args `scope` for command `finalize_artifact_file_import`: field `[1]`: invalid value: integer out of "
         "range, expected a 64-bit signed integer"},
        {"array of three", "finalize_artifact_file_import",
         {{"scope", json::Value::array({scope["accountRef"], scope["authorityRevision"], scope["blobId"]})}},
         "invalid args `scope` for command `finalize_artifact_file_import`: invalid length 3, expected struct "
         "ArtifactImportAuthorityContract with 4 elements"},
        {"scope as text", "commit_artifact_file_import",
         {{"scope", "account.7"}, {"request", record_request("bad.1", "blob.bad")}},
         "invalid args `scope` for command `commit_artifact_file_import`: invalid type: a string, expected struct "
         "ArtifactImportAuthorityContract"},
        {"no scope", "finalize_artifact_file_import", json::Value::object(),
         "invalid args `scope` for command `finalize_artifact_file_import`: command finalize_artifact_file_import "
         "missing required key scope"},
        {"bytes as base64 text", "put_artifact_file_import_chunk",
         {{"scope", scope}, {"index", 0}, {"bytes", "YSBmaWxlIG9m"}},
         bytes_error + "invalid type: a string, expected an array"},
        {"a byte of 256", "put_artifact_file_import_chunk",
         {{"scope", scope}, {"index", 0}, {"bytes", json::Value::array({97, 256})}},
         bytes_error + "element 1: invalid value: integer out of range, expected an integer from 0 to 255"},
        {"negative index", "put_artifact_file_import_chunk",
         {{"scope", scope}, {"index", -1}, {"bytes", chunk}},
         "invalid args `index` for command `put_artifact_file_import_chunk`: invalid value: integer out of range, "
         "expected an integer from 0 to 18446744073709551615"},
        {"blob chunk bytes as base64 text", "put_artifact_blob_chunk",
         {{"blobId", "blob.plain"}, {"index", 0}, {"bytes", "YSBmaWxlIG9m"}},
         "invalid args `bytes` for command `put_artifact_blob_chunk`: invalid type: a string, expected an array"},
        {"workspace file bytes as base64 text", "write_artifact_workspace_file",
         {{"relativePath", "bad.md"}, {"bytes", "aGVsbG8="}},
         "invalid args `bytes` for command `write_artifact_workspace_file`: invalid type: a string, expected an array"},
        {"expected hash as a number", "write_artifact_workspace_file",
         {{"relativePath", "bad.md"}, {"bytes", bytes_of("hello")}, {"expectedHash", 5}},
         "invalid args `expectedHash` for command `write_artifact_workspace_file`: invalid type: an integer, expected "
         "a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = call(c.command, c.args);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks"), 0);
    EXPECT_EQ(records(), 0);
    EXPECT_FALSE(std::filesystem::exists(m_root / "files" / "accounts" / "account.7" / "bad.md"));
}

TEST_F(FileImportTest, AScopeWithExtraKeysOrAsAFourElementArrayIsTheSameScope) {
    const json::Value scope = begin("blob.forms", "forms.1")["scope"];
    json::Value extra = scope;
    extra["signature"] = "not checked";
    extra["note"] = json::Value{{"nested", 1}};
    const json::Value as_array =
        json::Value::array({scope["accountRef"], scope["authorityRevision"], scope["blobId"], scope["artifactId"]});
    upload(extra);
    const auto finalized = call("finalize_artifact_file_import", {{"scope", as_array}});
    ASSERT_TRUE(finalized.ok) << finalized.error();
    EXPECT_EQ(finalized.value.dump(), R"({"verified":true})");
    const auto committed = call("commit_artifact_file_import",
                                {{"scope", extra}, {"request", record_request("forms.1", "blob.forms")}});
    ASSERT_TRUE(committed.ok) << committed.error();
    EXPECT_EQ(records(), 1);
    // The page's JSON cannot repeat a key; read from text (as the phone link
    // and the fuzz target read), a repeated one is refused by name.
    const auto repeated = dispatcher::read_text<ArtifactImportAuthorityContract>(
        R"({"accountRef":"account.7","accountRef":"account.8","authorityRevision":1,"blobId":"b","artifactId":"a"})");
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().find("duplicate field `accountRef`"), std::string::npos) << repeated.error();
}

}  // namespace import_test
}  // namespace talix::artifacts::commands
