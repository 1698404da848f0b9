// Fuzz target: the reader of a remote vault sync's framed reply
// (memory/vault/note_index.h), which comes from the other machine. It either
// refuses the reply or hands back at most 500 notes and skips, each note a
// valid UTF-8 text taken from the reply, every path under the root.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "memory/vault/note_index.h"
#include "workspace/workspace_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talix::fuzz::check;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The first line is the root; the rest is the reply.
    const std::size_t lf = raw.find('\n');
    const std::string_view root = lf == std::string_view::npos ? raw : raw.substr(0, lf);
    const std::string_view reply = lf == std::string_view::npos ? std::string_view() : raw.substr(lf + 1);
    const auto collected = talix::memory::vault::read_remote_sync_reply(reply, "host", root);
    if (!collected) return 0;
    check(collected->notes.size() + static_cast<std::size_t>(collected->skipped_count) <=
              talix::memory::vault::NOTE_LIMIT,
          "more than 500 notes and skips");
    check(collected->skipped.size() <= static_cast<std::size_t>(collected->skipped_count), "more listed than counted");
    for (const auto& note : collected->notes) {
        check(talix::unicode::is_valid_utf8(note.path), "a note path that is not UTF-8");
        check(talix::workspace::path_is_under_root(note.path, root) || !talix::unicode::is_valid_utf8(root),
              "a note outside the root");
    }
    return 0;
}
