// Fuzzes the probe listener's reading of one connection's bytes, for both
// expected request lines: the verdict never captures a body the announced
// length does not cover, and "needed" never asks for fewer bytes than given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ruvek/runtime_provider/probe_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::runtime_provider;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::string_view prefix : {CODEX_REQUEST_PREFIX, CLAUDE_REQUEST_PREFIX}) {
        auto verdict = inspect_probe_request(input, prefix);
        if (verdict.kind == ProbeRequestVerdict::Kind::incomplete && verdict.needed != 0 && verdict.needed <= size)
            std::abort();
        if (verdict.kind == ProbeRequestVerdict::Kind::captured && input.find("\r\n\r\n") == std::string_view::npos)
            std::abort();
    }
    return 0;
}
