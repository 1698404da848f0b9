// Fuzzes the reader of the model probe program's output: it never throws,
// never reads past what it was given, reads whole lines only, believes an
// error only when it is one of the engine's one-line sentences, and tells
// only fractions between 0 and 1 as progress.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ruvek/local_engine/model_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::local_engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto reading = read_probe_lines(text, [](float fraction) {
        if (!(fraction >= 0.0f && fraction <= 1.0f)) std::abort();
    });
    if (reading.consumed > text.size()) std::abort();
    if (reading.consumed > 0 && text[reading.consumed - 1] != '\n') std::abort();
    if (reading.answer && !*reading.answer) {
        const std::string& sentence = reading.answer->error();
        if (!sentence.starts_with("The local model")) std::abort();
        for (const char c : sentence)
            if (c == '\n') std::abort();
    }
    return 0;
}
