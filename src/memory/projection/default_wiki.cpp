#include "memory/projection/default_wiki.h"

#include "memory/wiki/store.h"

namespace talix::memory::projection {

Result<wiki::WikiSnapshot> mutate_default_wiki(ledger::MemoryStore& store, const WikiProjection& projection,
                                               std::string_view account_ref, wiki::WikiMutation mutation,
                                               std::string_view now) {
    if (mutation.account_ref != account_ref) return fail("wiki mutation account does not match");
    auto& db = store.connection();
    TRY(wiki::ensure_schema(db));
    const std::string hash = wiki::hash_request(mutation);
    return wiki::with_immediate(db, [&]() -> Result<wiki::WikiSnapshot> {
        const auto stored = TRY(db.query_one(
            "SELECT payload_hash FROM wiki_requests WHERE account_ref = ?1 AND request_id = ?2",
            [](const storage::Statement& row) { return row.column_text(0); }, account_ref, mutation.request_id));
        if (stored) {
            if (*stored != hash) return fail("wiki request payload conflicts");
            return wiki::load_snapshot(db, account_ref);
        }
        TRY(wiki::apply_mutation(db, account_ref, mutation, now));
        TRY(project_current_wiki_item(store, projection, account_ref, mutation.id, std::nullopt, now));
        TRY(db.execute("INSERT INTO wiki_requests (account_ref, request_id, payload_hash) VALUES (?1, ?2, ?3)",
                       account_ref, mutation.request_id, hash));
        return wiki::load_snapshot(db, account_ref);
    });
}

}  // namespace talix::memory::projection
