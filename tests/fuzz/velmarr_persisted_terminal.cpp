// Fuzzes the reader of a phone turn's stored terminal result: a refusal is
// one short sentence, and whatever reads writes back to a text that reads
// as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ondova/velmarr_bridge/remote_turns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ondova::velmarr_bridge;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = read_persisted_velmarr_terminal(text);
    if (!read) {
        talix::fuzz::check(read.error().size() < 600, "a refusal stays short");
        return 0;
    }
    const auto written = write_persisted_velmarr_terminal(*read);
    talix::fuzz::check(written.has_value(), "a read record writes");
    const auto again = read_persisted_velmarr_terminal(*written);
    talix::fuzz::check(again.has_value() && *again == *read, "the written text reads as the same record");
    return 0;
}
