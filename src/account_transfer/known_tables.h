// The catalogue of account bindings the transfer knows: the (table, column)
// pairs of the workspace whose column holds an account reference or id. The
// preview reports every other account-bound pair it finds as unknown. Being
// known does not mean being moved: the run moves only its plan's tables and
// the memory ledger. Constant data, pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace talix::account_transfer::known_tables {

// The number of pairs in the catalogue.
inline constexpr std::size_t KNOWN_BINDING_COUNT = 152;

// True when (table, column) is in the catalogue, both compared byte for byte
// (no trimming, no case folding). Allocates nothing.
[[nodiscard]] bool known_binding(std::string_view table, std::string_view column);

}  // namespace talix::account_transfer::known_tables
