// Fuzzes the reader of a stored artifact outbox item (the opened text of its
// sealed receipt): whatever reads writes a compact text that reads back to
// the same item and rewrites byte for byte, and its receipt writes; every
// refusal is one short line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ondova/artifacts/outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::artifacts;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto item = read_artifact_outbox_item_text(text);
    if (!item) {
        fuzz::check(item.error().size() < 600 && item.error().find('\n') == std::string::npos,
                    "a refusal is one short line");
        return 0;
    }
    const auto written = write_artifact_outbox_item_text(*item);
    fuzz::check(written.has_value(), "a read item writes");
    const auto back = read_artifact_outbox_item_text(*written);
    fuzz::check(back.has_value() && *back == *item, "the written item reads back equal");
    fuzz::check(write_artifact_outbox_item_text(*back).value() == *written, "the rewrite is byte-identical");
    const auto receipt = artifact_sync_receipt(*item);
    fuzz::check(receipt.receipt_id == item->receipt_id && receipt.event_id == item->event.event_id,
                "the receipt names the item and its event");
    fuzz::check(dispatcher::write_text(receipt).has_value(), "the receipt writes");
    return 0;
}
