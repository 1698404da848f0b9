// Fuzzes the reader of Velmarr's state document (state.json and its staged
// copy, which a crash, another program or an older version may have left
// in any shape): a document that reads must write, and its text must read
// back to the same store; the ownership pass must hold on whatever reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmarr/state/persistence.h"
#include "velmarr/state/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::velmarr;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto store = read_store_text(text);
    if (!store) return 0;
    auto written = write_store_text(*store);
    if (!written) std::abort();
    auto again = read_store_text(*written);
    if (!again || !(*again == *store)) std::abort();
    // Every seq a session holds is at most its nextSeq after the read.
    for (const auto& [id, record] : store->sessions) {
        for (const auto& event : record.events) {
            if (event.is_object() && event.contains("seq") && event["seq"].is_number_unsigned() &&
                event["seq"].get<std::uint64_t>() > record.next_seq) {
                std::abort();
            }
        }
    }
    const auto version = store->schema_version;
    if (version < CURRENT_SCHEMA_VERSION) {
        migrate_store(*store, "account.1");
        if (store->schema_version != CURRENT_SCHEMA_VERSION) std::abort();
        // Ownership is given by the step to the second layout.
        for (const auto& [id, record] : store->sessions) {
            if (version < 2 && record.owner_account_ref.empty()) std::abort();
        }
    }
    return 0;
}
