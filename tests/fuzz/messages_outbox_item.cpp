// Fuzzes the reader of a stored desktop outbox item (the opened text of its
// sealed receipt): whatever reads writes a compact text that reads back to
// the same item and rewrites byte for byte; every refusal is one short line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ondova/messages/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    using namespace talix::ondova::messages;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto item = read_outbox_item_text(text);
    if (!item) {
        fuzz::check(item.error().size() < 600 && item.error().find('\n') == std::string::npos,
                    "a refusal is one short line");
        return 0;
    }
    const auto written = write_outbox_item_text(*item);
    fuzz::check(written.has_value(), "a read item writes");
    const auto back = read_outbox_item_text(*written);
    fuzz::check(back.has_value() && *back == *item, "the written item reads back equal");
    fuzz::check(write_outbox_item_text(*back).value() == *written, "the rewrite is byte-identical");
    fuzz::check(json::write_compact(outbox_item_json(*item)).has_value(), "the interface form writes");
    return 0;
}
