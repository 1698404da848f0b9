// The members of a record's data that the context card reads, taken from the
// stored JSON text in one pass. Only plain JSON in the common shape is read
// that way: an object at the top, keys without escapes, standard white
// space, numbers and literals as JSON spells them. Any other text gets no
// answer, and the caller then asks SQLite's JSON functions
// (fact_data_by_sqlite), so every text is judged as those functions judge
// it. read_fact_data is pure (any thread); the other runs on the caller's
// connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/node/selection.h"
#include "storage/sqlite.h"

namespace talix::memory::ledger {

struct FactDataRead {
    // Whether the member "type" is the string "profile_fact".
    bool profile_fact = false;
    // The string members (the first of a repeated key); a member that is
    // not a string is left unset.
    node::FactData data;
};

[[nodiscard]] std::optional<FactDataRead> read_fact_data(std::string_view text);

// The same reading by SQLite's JSON functions: whether the text is an object
// whose member "type" is the string "profile_fact", and the seven string
// members. A text that is not JSON is SQLite's error.
[[nodiscard]] Result<FactDataRead> fact_data_by_sqlite(storage::Connection& db, const std::string& text);

}  // namespace talix::memory::ledger
