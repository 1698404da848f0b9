// What the command-line client prints on a terminal for a transfer preview:
// what would come into the signed-in account, what stays behind, and the
// next step, in a few lines, as the window says it. Every counted table is
// printed only with --rows, or as the reply line with --json. Header-only,
// so the client stays one file and its tests can read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talix::cli {

namespace transfer_summary_detail {

// A table's rows arrive in the destination when its disposition carries
// them ("move", alone or among others, as in "move/reissue").
inline bool arrives(std::string_view disposition) {
    std::size_t start = 0;
    while (start <= disposition.size()) {
        const auto end = disposition.find('/', start);
        const auto part = disposition.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "move") return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

inline std::string text_of(const json::Ordered& value, const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

inline std::string records(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

struct Count {
    std::string product;
    std::string category;
    std::uint64_t count = 0;
};

}  // namespace transfer_summary_detail

// The lines for a preview object (the reply's "results"); each ends with a
// line feed.
inline std::string transfer_preview_summary(const json::Ordered& preview) {
    using namespace transfer_summary_detail;
    const std::string from = text_of(preview, "from");
    const std::string to = text_of(preview, "to");
    std::vector<Count> arriving;
    std::vector<Count> staying;
    std::uint64_t arriving_total = 0;
    std::uint64_t staying_total = 0;
    if (const auto rows = preview.find("rows"); rows != preview.end() && rows->is_array()) {
        for (const auto& row : *rows) {
            if (!row.is_object()) continue;
            const auto counted = row.find("sourceCount");
            if (counted == row.end() || !counted->is_number_unsigned() || counted->get<std::uint64_t>() == 0) continue;
            // Profiles are counted for the record; they never move.
            if (text_of(row, "database") == "users/registry.json") continue;
            const std::uint64_t n = counted->get<std::uint64_t>();
            const bool in = arrives(text_of(row, "disposition"));
            auto& list = in ? arriving : staying;
            (in ? arriving_total : staying_total) += n;
            const std::string product = text_of(row, "product");
            const std::string category = text_of(row, "category");
            if (!list.empty() && list.back().product == product && list.back().category == category)
                list.back().count += n;
            else
                list.push_back({product, category, n});
        }
    }
    const auto listed = [](const std::vector<Count>& counts) {
        std::string out;
        for (const auto& c : counts) out += "  " + c.product + " › " + c.category + ": " + std::to_string(c.count) + "\n";
        return out;
    };

    std::string out;
    const bool blocked = preview.contains("blocked") && preview["blocked"] == true;
    const std::string elsewhere = text_of(preview, "cannotMoveHere");
    if (blocked) {
        std::size_t unknown = 0;
        if (const auto b = preview.find("unknownBindings"); b != preview.end() && b->is_array()) unknown = b->size();
        out += "The transfer from " + from + " is blocked: " + std::to_string(unknown) +
               (unknown == 1 ? " table holds" : " tables hold") + " account data the transfer has no rule for.\n";
    } else if (!elsewhere.empty()) {
        out += records(arriving_total + staying_total) + " of " + from + " are on this PC. " + elsewhere + "\n";
    } else if (arriving_total + staying_total == 0) {
        out += from + " has no data on this computer, so there is nothing to move into " + to + ".\n";
    } else {
        if (arriving_total > 0)
            out += records(arriving_total) + " of " + from + " would come into " + to + ":\n" + listed(arriving);
        else
            out += "None of the records of " + from + " would come into " + to + ".\n";
        if (staying_total > 0)
            out += records(staying_total) + " would stay with " + from +
                   " (kept with it, dropped, kept as history or made anew):\n" + listed(staying);
        if (const std::string stays = text_of(preview, "staysWithSource"); !stays.empty()) out += stays + "\n";
    }
    if (const std::string plan_error = text_of(preview, "planError"); !plan_error.empty())
        out += "The transfer's plan could not be worked out: " + plan_error + "\n";
    if (!blocked && elsewhere.empty() && arriving_total > 0)
        out += "Next: talix accounts transfer prepare --from " + from +
               " --source-login NAME --destination-email EMAIL\n";
    out += "Every counted table: talix accounts transfer preview --from " + from + " --rows (or --json).\n";
    return out;
}

}  // namespace talix::cli
