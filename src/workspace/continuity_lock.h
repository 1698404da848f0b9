// A second look at what locked the sealed continuity values at start-up,
// after a change that deletes stored continuity values. Any thread; takes
// turns with the workspace initialisation.
#pragma once

namespace talix::storage {
class Connection;
}

namespace talix::workspace {

// After a change that deletes stored continuity values (a phone removed, a
// Start fresh): when a damaged or unsealed value locked them at the last
// check, the continuity storage of `db` is checked again as an
// initialisation checks it, and continuity_storage_locked (database.h)
// answers what it finds (none once the damaged values are gone). Nothing
// when no such value locked them (a data key that could not be loaded waits
// for the next start), or when the check cannot run.
void recheck_damaged_continuity_storage(storage::Connection& db);

}  // namespace talix::workspace
