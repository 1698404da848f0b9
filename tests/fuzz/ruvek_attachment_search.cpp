// Fuzz target: a long attachment's text searched for a message's words
// (ruvek/knowledge_context/attachment_source.h). The input's first byte
// says where the text ends and the message begins, and whether the text is
// a PDF's (its pages after form feeds). Nothing crashes; any text can be
// indexed and no message's words are read as FTS5 syntax, so a search never
// fails; every passage found lies in the text, holds what the text holds
// there (form feeds aside), has a page only for a PDF, and at most the
// asked number come back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ruvek/knowledge_context/attachment_source.h"

namespace kc = talix::ruvek::knowledge_context;
using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool pdf = (data[0] & 1) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.size() * (data[0] >> 1) / 127;
    const std::string text(rest.substr(0, split));
    const std::string message(rest.substr(split));

    auto source = kc::AttachmentSource::build({{"att", "file.txt", text, pdf}});
    check(source.has_value(), "any text can be indexed");
    const std::size_t limit = 1 + data[0] % 8;
    auto found = (*source)->search({message, limit});
    check(found.has_value(), "a search never fails on the message's words");
    check(found->size() <= limit, "at most the asked number come back");
    for (const auto& passage : *found) {
        check(passage.offset + passage.text.size() <= text.size(), "a passage lies in the text");
        for (std::size_t i = 0; i < passage.text.size(); ++i) {
            const char held = text[passage.offset + i];
            check(passage.text[i] == held || (held == '\f' && passage.text[i] == '\n'),
                  "a passage holds what the text holds");
        }
        check(!passage.page || pdf, "only a PDF's passages have a page");
    }
    return 0;
}
