// Fuzz target: the IdMove list reader. An accepted list written back as
// objects reads as the same list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account_transfer/plan.h"
#include "base/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::account_transfer::migrate;
    const auto moves = read_id_moves(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!moves) return 0;
    talix::json::Ordered list = talix::json::Ordered::array();
    for (const auto& move : *moves) list.push_back(to_json(move));
    const auto text = talix::json::write_compact(list);
    talix::fuzz::check(text.has_value(), "accepted moves can be written");
    const auto again = read_id_moves(*text);
    talix::fuzz::check(again.has_value() && *again == *moves, "moves round-trip");
    return 0;
}
