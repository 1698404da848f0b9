// Seals made by any account of this computer. The coding-agent transcripts
// on disk are the same files for every local user and account, while each
// account keeps its own seals in its own memory database; a session that one
// account sealed stays hidden from every account's agents. Blocking (reads
// the other accounts' memory databases); any thread that owns `db`.
#pragma once

#include "base/result.h"
#include "storage/sqlite.h"

namespace talix::sessions {

// Fills the connection's temporary table computer_session_seals with the
// ids sealed in every other account memory database of this computer (every
// local user's workspace included). A database that cannot be read adds
// nothing; the stored formats are untouched. Queries then leave out
// "<session id> IN (SELECT id FROM temp.computer_session_seals)".
[[nodiscard]] Result<void> load_computer_seals(storage::Connection& db);

}  // namespace talix::sessions
