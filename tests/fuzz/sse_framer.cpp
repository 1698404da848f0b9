// Fuzzes the server-sent-event framer: the events of the input fed whole
// must equal those of the input fed in pieces (the first byte picks the
// piece size), including where an over-long event stops the framing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "ruvek/provider/sse.h"

namespace {

struct Framed {
    std::vector<std::pair<std::string, std::string>> events;
    std::string error;
};

Framed frame(std::string_view body, std::size_t step) {
    using namespace talix::ruvek::provider;
    SseFramer framer(4096);
    Framed out;
    auto handler = [&](SseEvent&& event) -> talix::Result<void> {
        out.events.emplace_back(std::move(event.event), std::move(event.data));
        return {};
    };
    for (std::size_t at = 0; at < body.size(); at += step) {
        if (auto fed = framer.feed(body.substr(at, step), handler); !fed) {
            out.error = fed.error();
            return out;
        }
    }
    (void)framer.finish(handler);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const Framed whole = frame(body, size);
    const Framed pieces = frame(body, 1 + data[0] % 7);
    talix::fuzz::check(whole.error.empty() == pieces.error.empty(), "an over-long event is seen in one framing only");
    if (!whole.error.empty()) return 0;
    talix::fuzz::check(whole.events == pieces.events, "whole and piecewise framing give different events");
    return 0;
}
