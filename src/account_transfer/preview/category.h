// The product area, category and disposition the preview shows for a table,
// derived from the table's name alone. The texts are fixed vocabulary (the
// preview hash covers them). Pure, allocation-free; any thread.
#pragma once

#include <string_view>

namespace talix::account_transfer::preview {

struct ProductCategory {
    std::string_view product;
    std::string_view category;
    std::string_view disposition;

    friend bool operator==(const ProductCategory&, const ProductCategory&) = default;
};

// Exact names first, then the prefix rules in order, else ("TALIX",
// "account cache", "drop/history"). Case-sensitive; total.
[[nodiscard]] ProductCategory product_category(std::string_view table);

}  // namespace talix::account_transfer::preview
