// Which knowledge folders an account has: what a conversation's choice of
// folders is checked against. The folder index answers it; the program
// registers one catalog as managed state at start-up, and a catalog made
// without a lookup knows no folders (a program built without the folder
// index). Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talix::knowledge {

class FolderCatalog {
public:
    // The ids of the folders `owner_account_ref` added as knowledge.
    using Lookup = std::function<Result<std::vector<std::string>>(std::string_view owner_account_ref)>;

    explicit FolderCatalog(Lookup lookup = {}) : m_lookup(std::move(lookup)) {}

    [[nodiscard]] Result<std::vector<std::string>> folder_ids(std::string_view owner_account_ref) const {
        if (!m_lookup) return std::vector<std::string>();
        return m_lookup(owner_account_ref);
    }

private:
    Lookup m_lookup;
};

}  // namespace talix::knowledge
