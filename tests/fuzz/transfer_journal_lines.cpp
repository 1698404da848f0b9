// Fuzz target: the transfer journal's line reader and the rollback's reading
// of its records. Any text either fails with the corrupt sentence or gives
// records whose rollback view holds only arrays of key values as row entries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "account_transfer/journal.h"
#include "account_transfer/rollback.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::account_transfer::migrate;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto records = parse_journal_lines(text);
    if (!records) {
        talix::fuzz::check(records.error() == JOURNAL_CORRUPT, "a journal read fails only as corrupt");
        return 0;
    }
    const InsertedRows rows = inserted_rows_from(*records);
    for (const auto& [table, entries] : rows.tables)
        for (const auto& entry : entries) talix::fuzz::check(entry.key.is_array(), "row keys are arrays");
    return 0;
}
