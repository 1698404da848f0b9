// The verification receipt: its canonical text and hash, the stored file
// and the reader's three refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>


#include "account_transfer/files.h"
#include "account_transfer/verify/receipt.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace talix::account_transfer::verify {
namespace receipt_test {

using talix::test::file_text;
using talix::test::write_file_text;

Receipt sample() {
    Receipt r;
    r.transfer_id = "aat_one";
    r.phase = "phase1";
    r.source = "account.101";
    r.destination = "account.202";
    r.preview_hash = "p";
    r.snapshot_id = "snap-1";
    r.verified_at = "2025-01-31T09:30:00Z";
    r.retained_until = "2025-03-02T09:30:00Z";
    r.source_retained = true;
    r.phase_two_untouched = true;
    r.categories = {{"memory", 3, 3, 0, 1, 0, 2, "sh", "dh"}, {"plans", 1, 1, 0, 0, 0, 0, "s2", "d2"}};
    r.tables = {{"plans", 1, 1, 0, 0}, {"memory_records", 3, 3, 1, 0}};
    r.id_moves = {{"Memory", "memory.b", "memory.b-xfer-1"}, {"Plan", "p1", "p2"}};
    r.receipt_hash = r.compute_hash().value();
    return r;
}

class Receipts : public ::testing::Test {
protected:
    std::optional<talix::test::TempDir> dir;
    std::filesystem::path folder;
    std::filesystem::path file;

    void SetUp() override {
        auto made = talix::test::TempDir::create("talix-receipts");
        ASSERT_TRUE(made) << made.error();
        dir.emplace(std::move(*made));
        folder = dir->path() / "account-transfers" / "receipts";
        file = folder / "aat_one.json";
    }
    std::string read_error() {
        const auto read = read_receipt(folder, "aat_one");
        return read ? std::string("<read>") : read.error();
    }
};

TEST_F(Receipts, CanonicalTextEscapesOnlyWhatTheTableSaysAndIsHashed) {
    Receipt r;
    r.receipt_version = 1;
    r.transfer_id = "aat_\"\\/\b\f\n\r\t\x01\x1f\x7f" "\xc3\xa9";
    r.receipt_hash = "anything";
    const std::string expected =
        R"({"receiptVersion":1,"transferId":"aat_\"\\/\b\f\n\r\t\u0001\u001f)" "\x7f\xc3\xa9"
        R"(","phase":"","source":"","destination":"","previewHash":"","snapshotId":"","verifiedAt":"",)"
        R"("retainedUntil":"","sourceRetained":false,"phaseTwoUntouched":false,"categories":[],"tables":[],)"
        R"("idMoves":[],"receiptHash":""})";
    EXPECT_EQ(canonical_text(r).value(), expected);
    EXPECT_EQ(r.compute_hash().value(), sha256_hex(expected));
    // The hash ignores what receiptHash holds.
    r.receipt_hash.clear();
    EXPECT_EQ(r.compute_hash().value(), sha256_hex(expected));

    Receipt negative = r;
    negative.tables = {{"t", -1, 0, 0, 9}};
    EXPECT_NE(canonical_text(negative).value().find(R"("tables":[{"table":"t","sourceRows":-1,"verifiedRows":0,)"
                                                    R"("rekeyed":0,"deferred":9}])"),
              std::string::npos);
    Receipt broken = r;
    broken.source = "\xff";
    EXPECT_FALSE(broken.compute_hash());
}

TEST_F(Receipts, WrittenReceiptsReadBackWithTheirHash) {
    const Receipt r = sample();
    ASSERT_TRUE(write_receipt(folder, r));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const std::string stored = file_text(file);
    EXPECT_TRUE(stored.starts_with("{\n  \"receiptVersion\": 1,\n  \"transferId\": \"aat_one\",")) << stored;
    const auto read = read_receipt(folder, "aat_one");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, r);
}

TEST_F(Receipts, LayoutAndUnknownKeysDoNotEnterTheHash) {
    const Receipt r = sample();
    auto value = json::parse_strict(json::write_compact(to_json(r)).value()).value();  // keys now sorted
    value["addedLater"] = {{"x", 1}};
    const std::vector<std::string> forms = {
        json::write_compact(value).value(),
        json::write_pretty(value).value(),
        "\r\n\t " + json::write_compact(to_json(r)).value() + " \n",
    };
    std::filesystem::create_directories(folder);
    for (const auto& form : forms) {
        SCOPED_TRACE(form.substr(0, 40));
        write_file_text(file, form);
        const auto read = read_receipt(folder, "aat_one");
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, r);
    }
    // A version other than 1 with a matching hash is accepted.
    Receipt other = sample();
    other.receipt_version = 7;
    other.receipt_hash = other.compute_hash().value();
    ASSERT_TRUE(write_receipt(folder, other));
    EXPECT_EQ(read_receipt(folder, "aat_one").value().receipt_version, 7);
}

TEST_F(Receipts, ReaderRefusesChangedMalformedAndMissingReceipts) {
    const Receipt r = sample();
    const std::string good = json::write_compact(to_json(r)).value();
    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    std::string upper = r.receipt_hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        std::string text;
        std::string_view error;
    };
    std::vector<Case> cases = {
        {"one row count", replaced(R"("sourceRows":3)", R"("sourceRows":4)"), RECEIPT_TAMPERED},
        {"one letter of destination", replaced("account.202", "account.203"), RECEIPT_TAMPERED},
        {"upper-case hash", replaced(r.receipt_hash, upper), RECEIPT_TAMPERED},
        {"a shorter id move list", replaced(R"(,{"domain":"Plan","sourceId":"p1","destinationId":"p2"})", ""),
         RECEIPT_TAMPERED},
        {"version 256", replaced(R"("receiptVersion":1)", R"("receiptVersion":256)"), RECEIPT_INVALID},
        {"version -1", replaced(R"("receiptVersion":1)", R"("receiptVersion":-1)"), RECEIPT_INVALID},
        {"row count 3.0", replaced(R"("sourceRows":3)", R"("sourceRows":3.0)"), RECEIPT_INVALID},
        {"row count beyond 64 bits", replaced(R"("sourceRows":3)", R"("sourceRows":9223372036854775808)"),
         RECEIPT_INVALID},
        {"null value", replaced(R"("phase":"phase1")", R"("phase":null)"), RECEIPT_INVALID},
        {"duplicate key", replaced(R"("phase":"phase1")", R"("phase":"phase1","phase":"phase1")"), RECEIPT_INVALID},
        {"duplicate nested key", replaced(R"("rekeyed":1)", R"("rekeyed":1,"rekeyed":1)"), RECEIPT_INVALID},
        {"trailing text", good + " x", RECEIPT_INVALID},
        {"two objects", good + good, RECEIPT_INVALID},
        {"not JSON", "receipt", RECEIPT_INVALID},
        {"an array", "[" + good + "]", RECEIPT_INVALID},
        {"a table line without deferred", replaced(R"(,"deferred":0}],"idMoves")", R"(}],"idMoves")"),
         RECEIPT_INVALID},
    };
    for (const char* key : {"receiptVersion", "transferId", "phase", "source", "destination", "previewHash",
                            "snapshotId", "verifiedAt", "retainedUntil", "sourceRetained", "phaseTwoUntouched",
                            "categories", "tables", "idMoves", "receiptHash"}) {
        auto value = json::parse_strict(good).value();
        value.erase(key);
        cases.push_back({std::string("without ") + key, json::write_compact(value).value(), RECEIPT_INVALID});
    }
    std::filesystem::create_directories(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file_text(file, c.text);
        EXPECT_EQ(read_error(), c.error);
    }

    std::filesystem::remove(file);
    EXPECT_EQ(read_error(), RECEIPT_NOT_FOUND);
    std::filesystem::create_directories(file);
    EXPECT_EQ(read_error(), RECEIPT_NOT_FOUND);
}

TEST_F(Receipts, EmptyListsAreValidAndAFailedWriteKeepsTheEarlierFile) {
    Receipt r = sample();
    r.categories.clear();
    r.tables.clear();
    r.id_moves.clear();
    r.receipt_hash = r.compute_hash().value();
    EXPECT_NE(canonical_text(r).value().find(R"("categories":[],"tables":[],"idMoves":[])"), std::string::npos);
    ASSERT_TRUE(write_receipt(folder, r));
    EXPECT_EQ(read_receipt(folder, "aat_one").value(), r);

    Receipt broken = sample();
    broken.phase = "\xff";
    EXPECT_FALSE(write_receipt(folder, broken));
    EXPECT_EQ(read_receipt(folder, "aat_one").value(), r);
}

}  // namespace receipt_test
}  // namespace talix::account_transfer::verify
