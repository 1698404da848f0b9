// Shared by the provider stream targets: the input is read as one recorded
// stream of the given format, whole and again cut into pieces at points the
// input chooses. Both reads must agree (the same answer or the same
// refusal), and an accepted answer's text is exactly its streamed pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ruvek/provider/stream_parsers.h"

namespace talix::fuzz {

inline talix::Result<talix::ruvek::types::ProviderChatResponse> read_in_pieces(
    talix::ruvek::provider::WireFormat format, std::string_view body, std::size_t step, std::string& deltas) {
    using namespace talix::ruvek::provider;
    auto reader = make_stream_reader(format, "p", "m", "Peer");
    SseFramer framer(64 * 1024);
    TextDelta on_text = [&](std::string_view piece) { deltas.append(piece); };
    auto handler = [&](SseEvent&& event) { return reader->event(event, on_text); };
    if (step == 0) step = body.size() == 0 ? 1 : body.size();
    for (std::size_t at = 0; at < body.size(); at += step) TRY(framer.feed(body.substr(at, step), handler));
    TRY(framer.finish(handler));
    return reader->finish();
}

inline void check_stream_reader(talix::ruvek::provider::WireFormat format, const std::uint8_t* data, std::size_t size) {
    if (size > 256 * 1024) return;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::size_t step = size == 0 ? 1 : 1 + data[0] % 13;
    std::string whole_deltas;
    std::string piece_deltas;
    auto whole = read_in_pieces(format, body, 0, whole_deltas);
    auto pieces = read_in_pieces(format, body, step, piece_deltas);
    check(whole.has_value() == pieces.has_value(), "whole and piecewise reads disagree on acceptance");
    if (!whole) {
        check(whole.error() == pieces.error(), "whole and piecewise reads refuse differently");
        return;
    }
    check(*whole == *pieces, "whole and piecewise reads give different answers");
    check(whole_deltas == piece_deltas, "whole and piecewise reads stream different text");
    check(whole_deltas == whole->content.value_or(""), "streamed text differs from the answer's text");
}

}  // namespace talix::fuzz
