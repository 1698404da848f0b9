// Fuzzes the readers of the documents a phone sends about itself and of a
// stored transport list: the first byte picks the reader. Whatever is read
// writes back and reads as itself (a transport's skipped members are gone
// from the written form), and a refusal stays one short sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dispatcher/record_codec.h"
#include "fuzz_support.h"
#include "ondova/identity/documents.h"

namespace {

template <class T, class Read>
void round_trip(const talix::Result<T>& read, Read again) {
    if (!read) {
        talix::fuzz::check(read.error().size() < 600, "a refusal stays short");
        return;
    }
    const auto written = talix::dispatcher::write_text(*read);
    if (!written) return;  // a text that is not valid UTF-8 has no written form
    talix::fuzz::check(again(*written).value() == *read, "the record reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ondova::identity;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            round_trip(read_ondova_device_identity_text(text),
                       [](std::string_view t) { return read_ondova_device_identity_text(t); });
            break;
        case 1:
            round_trip(read_ondova_runtime_identity_text(text),
                       [](std::string_view t) { return read_ondova_runtime_identity_text(t); });
            break;
        default:
            round_trip(read_ondova_transport_list_text(text),
                       [](std::string_view t) { return read_ondova_transport_list_text(t); });
            break;
    }
    return 0;
}
