// Fuzzes the bounded reader of a model file's GGUF header: whatever it
// accepts has a known version, a tensor count within its cap, an
// architecture, a tensor data section that starts inside the file, and a
// layer count llama.cpp does not abort on (the seeds carry layer and expert
// counts past each of its assertions).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ruvek/local_model/gguf_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::local_model;
    const std::span<const std::uint8_t> bytes(data, size);
    // As the whole file, and as the start of a file twice as long.
    for (const std::uint64_t file_size : {static_cast<std::uint64_t>(size), static_cast<std::uint64_t>(size) * 2}) {
        auto header = read_gguf_header(bytes, file_size);
        if (!header) {
            if (header.error().rfind("The model file", 0) != 0) std::abort();
            continue;
        }
        if (header->version != 2 && header->version != 3) std::abort();
        if (header->tensor_count == 0 || header->tensor_count > MAX_GGUF_TENSORS) std::abort();
        if (header->architecture.empty() || header->header_bytes >= file_size) std::abort();
        if (header->chat_template && header->chat_template->size() > MAX_GGUF_CHAT_TEMPLATE_BYTES) std::abort();
        if (header->block_count && (*header->block_count == 0 || *header->block_count > MAX_GGUF_LAYERS)) std::abort();
    }
    return 0;
}
