// Fuzzes the reading of a failed Claude Code run's standard output: the
// whole input as the tool's output. Whatever it holds, the answer is none
// or one of the fixed sentences followed at most by the tool's own words,
// quoted on one line, at most 200 bytes and valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "ruvek/runtime_provider/failure_words.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::runtime_provider;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto sentence = claude_failure_sentence(input);
    if (!sentence) return 0;
    bool fixed = false;
    for (std::string_view start : {CLAUDE_NOT_SIGNED_IN, CLAUDE_OFFLINE, CLAUDE_SIGN_IN_REFUSED, CLAUDE_LIMIT_REACHED,
                                   CLAUDE_SERVICE_TROUBLE, CLAUDE_DID_NOT_ANSWER}) {
        if (!sentence->starts_with(start)) continue;
        fixed = true;
        const std::string_view rest = std::string_view(*sentence).substr(start.size());
        if (!rest.empty()) {
            constexpr std::string_view SAID = " Claude Code said: \"";
            if (!rest.starts_with(SAID) || rest.back() != '"') std::abort();
            const std::string_view words = rest.substr(SAID.size(), rest.size() - SAID.size() - 1);
            if (words.size() > 200 + std::string_view("…").size() || words.find('\n') != std::string_view::npos) std::abort();
        }
    }
    if (!fixed || !talix::unicode::is_valid_utf8(*sentence)) std::abort();
    return 0;
}
