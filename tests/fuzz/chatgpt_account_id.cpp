// Fuzzes the ChatGPT account id reader of OAuth access tokens: an id it
// returns is never blank, and the header set built from it either refuses
// it or carries it unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "ruvek/provider/openai_codex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::provider;
    const std::string_view token(reinterpret_cast<const char*>(data), size);
    auto id = openai_chatgpt_account_id(token);
    if (!id) return 0;
    talix::fuzz::check(id->find_first_not_of(" \t\r\n\f\v") != std::string::npos, "a blank account id was returned");
    if (auto headers = openai_codex_headers(id))
        talix::fuzz::check(headers->back().second == *id, "the account id header differs from the id");
    return 0;
}
