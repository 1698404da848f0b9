// The record, blob, files-area and conflict commands as the interface calls
// them: JSON in, JSON out, under the real account authority.
#include <sys/stat.h>

#include <fstream>

#include "artifacts/commands/session.h"
#include "crypto/sha256.h"
#include "ondova/crypto/errors.h"
#include "ondova/artifacts/artifacts_fixture.h"

namespace talix::artifacts::commands {
namespace commands_test {

namespace fs = std::filesystem;
using ondova::artifacts::testing::ArtifactContinuityTest;
using ondova::artifacts::testing::make_artifact;

json::Value byte_array(std::string_view bytes) {
    json::Value out = json::Value::array();
    for (const unsigned char c : bytes) out.push_back(static_cast<unsigned>(c));
    return out;
}

json::Value manifest_of(std::string_view blob_id, std::string_view bytes, std::uint64_t chunk) {
    json::Value hashes = json::Value::array();
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk)
        hashes.push_back(crypto::sha256_hex(bytes.substr(offset, chunk)));
    return json::Value{{"blobId", blob_id},           {"sha256", crypto::sha256_hex(bytes)},
                       {"byteLength", bytes.size()},  {"chunkSize", chunk},
                       {"chunkHashes", hashes},       {"fileName", "f.bin"},
                       {"mediaType", nullptr}};
}

class ArtifactCommandsTest : public ArtifactContinuityTest {
protected:
    // Every call goes as the window sends it: its arguments as JSON text,
    // read by the dispatcher where the command runs (bytes in one pass).
    test::CommandAnswer call(const std::string& command, const json::Value& arguments = json::Value::object()) {
        return call_as_page(command, arguments);
    }
    fs::path files_area() const { return m_root / "files" / "accounts" / "account.7"; }
    std::string clash(const std::string& id) {
        EXPECT_TRUE(call("write_artifact_record", {{"request", request(make_artifact(id, "Stored", 7))}}).ok);
        const auto answer =
            call("write_artifact_record", {{"request", request(make_artifact(id, "Incoming", 9), 1)}});
        EXPECT_TRUE(answer.ok) << answer.error();
        return answer.ok ? answer.value["conflictId"].get<std::string>() : std::string();
    }
};

TEST_F(ArtifactCommandsTest, RecordAndSnapshotReads) {
    const auto empty = call("read_artifact_snapshot");
    ASSERT_TRUE(empty.ok) << empty.error();
    EXPECT_EQ(empty.value.dump(), R"({"blobs":[],"conflicts":[],"outbox":[],"records":[]})");

    ASSERT_TRUE(call("write_artifact_record", {{"request", request(make_artifact("note.1", "Note"))}}).ok);
    const auto read = call("read_artifact_record", {{"artifactId", "  note.1 \t"}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["artifactId"], "note.1");
    const auto none = call("read_artifact_record", {{"artifactId", "note.2"}});
    ASSERT_TRUE(none.ok) << none.error();
    EXPECT_TRUE(none.value.is_null());

    ASSERT_TRUE(call("accept_artifact_blob_manifest", {{"manifest", manifest_of("b1", "abc", 2)}}).ok);
    // The snapshot takes no arguments: keys the interface sends are ignored.
    const auto snapshot = call("read_artifact_snapshot", {{"artifactId", 5}, {"unexpected", json::Value::array()}});
    ASSERT_TRUE(snapshot.ok) << snapshot.error();
    ASSERT_EQ(snapshot.value["blobs"].size(), 1u);
    EXPECT_EQ(snapshot.value["blobs"][0]["transport"], "local-content-addressed");
    EXPECT_EQ(snapshot.value["outbox"].size(), 1u);
}

// The snapshot is answered as a finished text, written without its value
// tree: it must be, byte for byte, the text the tree is written as, for
// awkward text, doubles, empty lists, sealed and clear rows. A text that is
// not UTF-8 is answered as the tree (the bridge refuses it as it always
// has), and a sealed row that no longer opens fails the whole read.
TEST_F(ArtifactCommandsTest, TheSnapshotAnswersTheTextItsTreeIsWrittenAs) {
    const auto same_as_tree = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto lists = read_artifact_snapshot_lists();
        ASSERT_TRUE(lists) << lists.error();
        const auto tree_text = json::write_compact(snapshot_tree(*lists));
        ASSERT_TRUE(tree_text) << tree_text.error();
        const auto answer = read_artifact_snapshot();
        ASSERT_TRUE(answer) << answer.error();
        const auto written = json::written_text_of(*answer);
        ASSERT_TRUE(written) << "answered as a tree";
        EXPECT_EQ(*written, *tree_text);
        const auto called = call("read_artifact_snapshot");
        ASSERT_TRUE(called.ok) << called.error();
        EXPECT_TRUE(called.written);
    };
    same_as_tree("nothing stored");

    struct Row {
        const char* name;
        std::string title;
        std::vector<std::string> tags;
        json::Value metadata;
        bool phone;
    };
    const std::string awkward = "Quote \" back\\slash \x01\x1f tab\t line\n caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x93\x9D /";
    const Row rows[] = {
        {"plain, awkward text", awkward, {"a\"b", ""}, json::Value::object(), false},
        {"no tags, a double with a large exponent", "Doubles", {},
         {{"ratio", 0.5}, {"big", 1e20}, {"tiny", 1.25e-7}, {"list", {1, -2, 3.0}}}, false},
        {"integers and nesting, no double", "Counts", {"x"},
         {{"n", 18446744073709551615ull}, {"m", -9223372036854775807ll}, {"o", {{"z", nullptr}, {"a", true}}}},
         false},
        {"sealed, awkward text", "Phone " + awkward, {"phone", "\xE2\x9C\x93"}, json::Value::object(), true},
        {"sealed with a double", "Phone doubles", {}, {{"score", 1e300}}, true},
    };
    auto store = artifact_store(m_root);
    ASSERT_TRUE(store) << store.error();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        auto record = make_artifact("snap." + std::to_string(i), row.title);
        record.tags = row.tags;
        record.provenance.metadata = row.metadata;
        if (row.phone) {
            record.provenance.source_kind = "ondova";
            record.provenance.metadata["continuity"] = {{"eventId", "event." + std::to_string(i)},
                                                        {"data", {{"title", row.title}}}};
        }
        record.blocks.push_back({"block.2", "check\"list", awkward, true, {{"k\"ey", awkward}, {"", ""}}});
        record.owner_account_ref = "account.7";
        record.content_hash = *record_hash(record);
        const auto persisted = store->persist_owned("account.7", record);
        ASSERT_TRUE(persisted) << persisted.error();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_records WHERE title LIKE 'talix-field:v3:%'"), 2);
    ASSERT_TRUE(call("accept_artifact_blob_manifest", {{"manifest", manifest_of("blob.1", "abc", 2)}}).ok);
    EXPECT_FALSE(clash("snap.clash").empty());
    same_as_tree("records, a conflict, a blob and the outbox");

    // Not UTF-8: answered as the tree, which cannot be written.
    exec("UPDATE artifact_records SET document_type = CAST(X'C328' AS TEXT) WHERE artifact_id = 'snap.0'");
    {
        const auto lists = read_artifact_snapshot_lists();
        ASSERT_TRUE(lists) << lists.error();
        EXPECT_FALSE(snapshot_text(*lists));
        const auto answer = read_artifact_snapshot();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(json::written_text_of(*answer));
        EXPECT_EQ(json::write_compact(*answer), fail("Unable to write JSON string: invalid UTF-8"));
    }
    exec("UPDATE artifact_records SET document_type = NULL WHERE artifact_id = 'snap.0'");
    same_as_tree("the text mended");

    // A sealed title changed where it is stored.
    exec("UPDATE artifact_records SET title = substr(title, 1, 40) || CASE substr(title, 41, 1) WHEN 'A' THEN 'B' "
         "ELSE 'A' END || substr(title, 42) WHERE artifact_id = 'snap.3'");
    const auto refused = call("read_artifact_snapshot");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), std::string(ondova::crypto::AUTHENTICATION_FAILED));
    EXPECT_EQ(read_artifact_snapshot_lists().error(), std::string(ondova::crypto::AUTHENTICATION_FAILED));
}

TEST_F(ArtifactCommandsTest, SignedOutCommandsAreRefusedBeforeTheStore) {
    sign_out();
    const std::string denied(accounts::authority::NO_ACTIVE_ACCOUNT);
    const std::string required = "account_authority_required: sign in before using account-scoped data";
    const std::pair<std::string, json::Value> calls[] = {
        {"read_artifact_record", {{"artifactId", "a"}}},
        {"read_artifact_snapshot", json::Value::object()},
        {"read_artifact_workspace_file", {{"relativePath", "a.txt"}}},
        {"write_artifact_workspace_file", {{"relativePath", "a.txt"}, {"bytes", byte_array("x")}}},
        {"begin_artifact_file_import", {{"manifest", manifest_of("b", "x", 1)}, {"artifactId", "a"}}},
        {"resolve_artifact_conflict", {{"input", {{"conflictId", "c"}, {"resolution", "keepCurrent"}}}}},
        {"accept_artifact_blob_manifest", {{"manifest", manifest_of("b", "x", 1)}}},
        {"put_artifact_blob_chunk", {{"blobId", "b"}, {"index", 0}, {"bytes", byte_array("x")}}},
        {"finalize_artifact_blob", {{"blobId", "b"}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        const auto answer = call(name, args);
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), name.find("blob") != std::string::npos && name.find("import") == std::string::npos
                                      ? required
                                      : denied);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_manifests"), 0);
    EXPECT_FALSE(fs::exists(files_area() / "a.txt"));
}

TEST_F(ArtifactCommandsTest, BlobUploadThroughTheCommandsAndByteArraysOnTheBridge) {
    const std::string bytes = "0123456789";
    const auto accepted = call("accept_artifact_blob_manifest", {{"manifest", manifest_of("ten", bytes, 4)}});
    ASSERT_TRUE(accepted.ok) << accepted.error();
    EXPECT_EQ(accepted.value.dump(), R"({"blobId":"ten","complete":false,"missingChunkIndexes":[0,1,2]})");
    for (const auto& bad : {json::Value::array({256}), json::Value::array({-1}), json::Value("0123"),
                            json::Value::array({true})}) {
        SCOPED_TRACE(bad.dump());
        const auto refused = call("put_artifact_blob_chunk", {{"blobId", "ten"}, {"index", 0}, {"bytes", bad}});
        ASSERT_FALSE(refused.ok);
        EXPECT_NE(refused.error().find("bytes"), std::string::npos) << refused.error();
    }
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto put = call("put_artifact_blob_chunk",
                              {{"blobId", " ten "}, {"index", i}, {"bytes", byte_array(bytes.substr(i * 4, 4))}});
        ASSERT_TRUE(put.ok) << put.error();
    }
    const auto finalized = call("finalize_artifact_blob", {{"blobId", "ten"}});
    ASSERT_TRUE(finalized.ok) << finalized.error();
    EXPECT_EQ(finalized.value.dump(), R"({"verified":true})");
}

TEST_F(ArtifactCommandsTest, AChunkPutWhileAnotherAccountSignsInIsKeptForTheFirstAccount) {
    ASSERT_TRUE(call("accept_artifact_blob_manifest", {{"manifest", manifest_of("race", "abcd", 4)}}).ok);
    // The sign-in lands while the chunk is being stored: the fence must not
    // hold the transition lock there (the sign-in takes it), and must see it.
    const auto answer = lease_fenced_store_operation([&](ArtifactStore& store, const std::string& owner) {
        auto put = store.put_blob_chunk_scoped("race", 0, "abcd", owner);
        if (!put) return Result<json::Ordered>(fail(put.error()));
        sign_in(8);
        return Result<json::Ordered>(dispatcher::to_ordered(*put));
    });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "account_authority_changed: retry under the current account");
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_blob_chunks WHERE owner_account_ref = 'account.7' AND "
                    "blob_id = 'race'"),
              1);
}

TEST_F(ArtifactCommandsTest, FilesAreaReadsAndGuardedWrites) {
    ASSERT_TRUE(call("write_artifact_workspace_file",
                     {{"relativePath", "notes/today.md"}, {"bytes", byte_array("hello")}})
                    .ok);
    const auto read = call("read_artifact_workspace_file", {{"relativePath", " notes/today.md"}});
    ASSERT_TRUE(read.ok) << read.error();
    EXPECT_EQ(read.value["relativePath"], " notes/today.md");
    EXPECT_EQ(read.value["bytes"], byte_array("hello"));
    EXPECT_EQ(read.value["contentHash"], crypto::sha256_hex("hello"));

    const auto absent = call("write_artifact_workspace_file", {{"relativePath", "a.md"}, {"bytes", byte_array("1")}});
    const auto null = call("write_artifact_workspace_file",
                           {{"relativePath", "a.md"}, {"bytes", byte_array("1")}, {"expectedHash", nullptr}});
    ASSERT_TRUE(absent.ok && null.ok) << absent.error() << null.error();
    EXPECT_EQ(absent.value, crypto::sha256_hex("1"));
    EXPECT_EQ(null.value, absent.value);

    // The file changed on disk after it was read: the save is refused.
    std::ofstream(files_area() / "notes" / "today.md") << "changed elsewhere";
    const auto stale = call("write_artifact_workspace_file", {{"relativePath", "notes/today.md"},
                                                              {"bytes", byte_array("mine")},
                                                              {"expectedHash", read.value["contentHash"]}});
    ASSERT_FALSE(stale.ok);
    EXPECT_EQ(stale.error(), "workspace file content hash does not match expected hash");
    // Regression: the same bytes saved again over the old hash (the first
    // save's answer lost) were refused as a conflict; they are the file as
    // it is, answered with its hash and left untouched.
    struct stat before {};
    ASSERT_EQ(::stat((files_area() / "notes" / "today.md").c_str(), &before), 0);
    const auto again = call("write_artifact_workspace_file", {{"relativePath", "notes/today.md"},
                                                              {"bytes", byte_array("changed elsewhere")},
                                                              {"expectedHash", read.value["contentHash"]}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.value, crypto::sha256_hex("changed elsewhere"));
    struct stat after {};
    ASSERT_EQ(::stat((files_area() / "notes" / "today.md").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    const auto escape = call("read_artifact_workspace_file", {{"relativePath", "../account.8/x"}});
    ASSERT_FALSE(escape.ok);
    EXPECT_EQ(escape.error(), "workspace path must be a non-empty relative path without traversal");
    struct stat status {};
    ASSERT_EQ(::stat(files_area().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((files_area() / "notes").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(ArtifactCommandsTest, ResolveConflictQueuesTheResolvedRecord) {
    const std::string conflict = clash("c.1");
    for (const auto& bad : {json::Value{{"conflictId", conflict}, {"resolution", "keep"}},
                            json::Value{{"conflictId", conflict}},
                            json::Value{{"conflictId", 5}, {"resolution", "keepCurrent"}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(call("resolve_artifact_conflict", {{"input", bad}}).ok);
    }
    const auto resolved = call("resolve_artifact_conflict",
                               {{"input", {{"conflictId", " " + conflict + " "},
                                           {"resolution", {{"applyIncomingAsNewRevision", nullptr}}}}}});
    ASSERT_TRUE(resolved.ok) << resolved.error();
    EXPECT_EQ(resolved.value["write"]["applied"], true);
    EXPECT_TRUE(resolved.value["write"]["conflictId"].is_null());
    EXPECT_EQ(resolved.value["write"]["record"]["revision"], 10);
    EXPECT_EQ(resolved.value["write"]["record"]["title"], "Incoming");
    EXPECT_EQ(resolved.value["sync"]["revision"], 10);

    const auto twice = call("resolve_artifact_conflict",
                            {{"input", {{"conflictId", conflict}, {"resolution", "keepCurrent"}}}});
    ASSERT_FALSE(twice.ok);
    EXPECT_EQ(twice.error(), "artifact conflict has already been resolved");

    const std::string other = clash("c.2");
    sign_in(8);
    const auto foreign =
        call("resolve_artifact_conflict", {{"input", {{"conflictId", other}, {"resolution", "keepCurrent"}}}});
    ASSERT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.error(), "artifact conflict was not found for the active account");
}

}  // namespace commands_test
}  // namespace talix::artifacts::commands
