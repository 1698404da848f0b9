// A workspace database for the assistant store's benchmarks: the program's
// schema, signed in to account.1 as the active account, with the assistant's
// schema brought up to date under `keys`. Header-only; the benchmark's
// thread.
#pragma once

#include <string>

#include "must.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/migrations/run.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"
#include "workspace/core_schema.h"

namespace talix::bench {

inline storage::Connection open_ruvek_workspace(const std::string& path, ondova::crypto::ContinuityKeyStore& keys) {
    auto db = must(storage::Connection::open(path), "open");
    must(db.apply_recipe(), "recipe");
    must(workspace::create_core_tables(db), "core tables");
    must(db.exec("INSERT INTO account_state (id, status, account_id, message, signed_in, updated_at) VALUES"
                 " ('default', 'signed_in', 1, '', 1, 't')"),
         "account state");
    must(ondova::migrations::create_ledger(db), "continuity ledger");
    must(ondova::migrations::apply_all(db, ondova::migrations::MIGRATIONS), "continuity schema");
    must(db.exec("INSERT INTO ondova_account_authority (id, active_account_ref, authority_revision, transition_state,"
                 " updated_at) VALUES ('default', 'account.1', 1, 'active', 't') ON CONFLICT (id) DO UPDATE SET"
                 " active_account_ref = 'account.1', transition_state = 'active'"),
         "authority");
    must(ruvek::migrations::apply_with_account_crypto_failpoint(db, true, keys), "assistant schema");
    return db;
}

// Such a workspace in a temporary folder of its own, with the cipher a
// benchmark seals its rows with: one key cache for the whole set-up, so the
// keyring is read once however many rows are sealed. The cipher holds the
// cache and the plain cipher by reference, so the set-up stays where it was
// made; a benchmark moves the folder and the connection out of it.
struct SealingRuvekWorkspace {
    SealingRuvekWorkspace(const std::string& folder_name, ondova::crypto::ContinuityKeyStore& keys)
        : dir(must(test::TempDir::create(folder_name), "temp dir")), path(dir.file("talix.db")),
          db(open_ruvek_workspace(path, keys)), cache(keys), plain(path, keys), cipher(plain, cache) {}
    SealingRuvekWorkspace(const SealingRuvekWorkspace&) = delete;
    SealingRuvekWorkspace& operator=(const SealingRuvekWorkspace&) = delete;

    test::TempDir dir;
    std::string path;
    storage::Connection db;
    ondova::crypto::OperationKeyCache cache;
    const ruvek::cipher::TalixRuvekFieldCipher plain;
    const ruvek::cipher::KeyedRuvekFieldCipher cipher;
};

}  // namespace talix::bench
