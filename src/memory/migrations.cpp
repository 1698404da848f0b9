#include "memory/migrations.h"

#include "memory/ledger/migrations.h"

namespace talix::memory::migrations {

Result<void> apply(::talix::storage::Connection& db) { return ledger::apply_migrations(db); }

}  // namespace talix::memory::migrations
