// Test helper: "apply <workspace> <source> <destination> <journal> [<page
// size>]" runs an execute step (fingerprint, journal, apply), in pages of
// 500 rows and records unless told; "rollback <workspace> <destination>
// <journal>" rolls the journal back. Linked with the failpoint variant of
// the engine so a test can stop it inside a page of memory writes, or
// inside a rollback. Exit 0 on success, 1 with the error on stderr.
#include <cstdio>
#include <string>

#include "account_transfer/journal.h"
#include "account_transfer/rollback.h"
#include "account_transfer/run.h"

int main(int argc, char** argv) {
    using namespace talix::account_transfer::migrate;
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    const KeyringCiphers ciphers;
    if (mode == "apply" && (argc == 6 || argc == 7)) {
        Ctx ctx;
        if (argc == 7) ctx.page_size = std::stoull(argv[6]);
        ctx.workspace = argv[2];
        ctx.source = argv[3];
        ctx.destination = argv[4];
        ctx.source_name = "Work";
        ctx.ciphers = &ciphers;
        ctx.transfer_id = "transfer-1";
        auto fingerprint = source_fingerprint(ctx);
        if (!fingerprint) return std::fprintf(stderr, "%s\n", fingerprint.error().c_str()), 1;
        auto journal = Journal::open(argv[5], "transfer-1", ctx, *fingerprint);
        if (!journal) return std::fprintf(stderr, "%s\n", journal.error().c_str()), 1;
        auto applied = apply(ctx, *journal);
        if (!applied) return std::fprintf(stderr, "%s\n", applied.error().c_str()), 1;
        return 0;
    }
    if (mode == "rollback" && argc == 5) {
        auto rows = read_inserted_rows(argv[4]);
        if (!rows) return std::fprintf(stderr, "%s\n", rows.error().c_str()), 1;
        auto deleted = delete_inserted_rows(argv[2], argv[3], *rows);
        if (!deleted) return std::fprintf(stderr, "%s\n", deleted.error().c_str()), 1;
        auto tombstoned = tombstone_memory_inserts(argv[2], argv[3], ciphers, *rows);
        if (!tombstoned) return std::fprintf(stderr, "%s\n", tombstoned.error().c_str()), 1;
        return 0;
    }
    return 2;
}
