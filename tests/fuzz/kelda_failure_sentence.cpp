// The setup tool's failure sentence over arbitrary stderr and stdout bytes
// (the input split in two at its first NUL, up to 64 KiB each): no node key
// and no run of 40 or more token characters survives the redaction, the
// summary is valid UTF-8 of at most 500 characters after the fixed prefix,
// and the same input gives the same sentence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "kelda/text/failure.h"

namespace {

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '=' ||
           c == '-';
}

char folded(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    constexpr std::size_t CAP = 65536;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    kelda::KeldaChildOutput output;
    output.stderr_bytes = std::string(input.substr(0, std::min(split, CAP)));
    if (split != std::string_view::npos) output.stdout_bytes = std::string(input.substr(split + 1, CAP));
    output.status = process::ExitStatus::exited(static_cast<int>(size % 256));

    const auto sentence = kelda::kelda_child_failure(output);
    fuzz::check(sentence == kelda::kelda_child_failure(output), "the sentence is deterministic");
    const auto colon = sentence.find("): ");
    fuzz::check(sentence.starts_with("KELDA tool failed (exit exit status: ") && colon != std::string::npos,
                "the sentence keeps its prefix");
    const std::string_view summary = std::string_view(sentence).substr(colon + 3);
    fuzz::check(unicode::is_valid_utf8(summary), "the summary is valid UTF-8");
    std::size_t characters = 0;
    for (unsigned char c : summary)
        if ((c & 0xC0) != 0x80) ++characters;
    fuzz::check(characters <= 500, "the summary holds at most 500 characters");

    std::size_t run = 0;
    for (char c : summary) {
        run = token_char(c) ? run + 1 : 0;
        fuzz::check(run < 40, "no run of 40 token characters survives");
    }
    constexpr std::string_view KEY_PREFIX = "talix_node_";
    for (std::size_t at = 0; at + KEY_PREFIX.size() < summary.size(); ++at) {
        bool prefix = true;
        for (std::size_t i = 0; i < KEY_PREFIX.size() && prefix; ++i) prefix = folded(summary[at + i]) == KEY_PREFIX[i];
        if (prefix) {
            const char next = summary[at + KEY_PREFIX.size()];
            fuzz::check(!(token_char(next) || next == '.' || next == '/' || next == '+'),
                        "no node key value survives");
        }
    }
    return 0;
}
