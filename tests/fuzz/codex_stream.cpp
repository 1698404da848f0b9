// Fuzzes the provider stream reader of this wire format over the event
// framer; see provider_stream_support.h for the properties checked.
#include "provider_stream_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    talix::fuzz::check_stream_reader(talix::ruvek::provider::WireFormat::codex_responses, data, size);
    return 0;
}
