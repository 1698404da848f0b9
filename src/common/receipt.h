// Receipt: the record of one action a command carried out, stored as one row
// of the shared database's `receipts` table and shown in the state document.
// A plain value type; copy it freely between threads.
#pragma once

#include <string>

namespace talix {

struct Receipt {
    std::string id;         // next_id("receipt") or another receipt prefix
    std::string timestamp;  // now_rfc3339() form
    std::string action;
    std::string target;
    std::string result;
    std::string proof;

    bool operator==(const Receipt&) const = default;
};

}  // namespace talix
