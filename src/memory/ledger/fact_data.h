// The members of a record's data that the context card reads, taken from the
// stored JSON text in one pass. Only plain JSON in the common shape is read
// here: an object at the top, keys without escapes, standard white space,
// numbers and literals as JSON spells them. Any other text gets no answer,
// and the caller then asks SQLite's JSON functions, so every text is judged
// as those functions judge it. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "memory/node/selection.h"

namespace talix::memory::ledger {

struct FactDataRead {
    // Whether the member "type" is the string "profile_fact".
    bool profile_fact = false;
    // The string members (the first of a repeated key); a member that is
    // not a string is left unset.
    node::FactData data;
};

[[nodiscard]] std::optional<FactDataRead> read_fact_data(std::string_view text);

}  // namespace talix::memory::ledger
