// Fuzz target: a model server's description of its model, whether it reads
// images (ruvek/provider/compatible_server.h): a llama.cpp server's /props
// and Ollama's /api/show. Neither reader says anything of a body over its
// bound, and each says the same of the same body twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ruvek/provider/compatible_server.h"

using talix::fuzz::check;
namespace provider = talix::ruvek::provider;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto llama = provider::parse_llama_server_vision(text);
    const auto ollama = provider::parse_ollama_show_vision(text);
    if (size > provider::MAX_MODEL_DESCRIPTION_BYTES)
        check(!llama && !ollama, "a description over its bound was read");
    check(provider::parse_llama_server_vision(text) == llama, "the /props reading changed on the same body");
    check(provider::parse_ollama_show_vision(text) == ollama, "the /api/show reading changed on the same body");
    return 0;
}
