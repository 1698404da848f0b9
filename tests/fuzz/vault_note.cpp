// Fuzz target: vault note parsing and Markdown redaction
// (memory/vault/note_parsing.h). Notes are written by anyone with access to
// the vault. Every list holds no text twice (the front matter may), tags are
// "#"-free runs of ASCII letters, digits, "-" and "_", links and attachments
// are trimmed and never empty, the hash is 64 lower-case hex digits, and the
// redaction keeps each line or replaces it whole.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "memory/vault/note_parsing.h"

namespace {

using talix::fuzz::check;

void check_unique(const std::vector<std::string>& list, std::string_view what) {
    check(std::set<std::string>(list.begin(), list.end()).size() == list.size(), what);
}

void check_trimmed(const std::vector<std::string>& list, std::string_view what) {
    for (const std::string& item : list)
        check(!item.empty() && talix::unicode::trim_whitespace(item) == item, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    namespace v = talix::memory::vault;
    // The index only ever parses valid UTF-8 (a local note that is not is
    // refused; ssh output is repaired first).
    const std::string content = v::repair_utf8(raw);
    const talix::memory::MemoryNote note = v::memory_note_from_content("/v/n.md", "n.md", content, "vault");
    check_unique(note.tags, "a tag is listed twice");
    check_unique(note.links, "a link is listed twice");
    check_unique(note.attachments, "an attachment is listed twice");
    check_unique(note.project_refs, "a project reference is listed twice");
    check_unique(note.agent_refs, "an agent reference is listed twice");
    check_trimmed(note.links, "a link is empty or untrimmed");
    check_trimmed(note.attachments, "an attachment is empty or untrimmed");
    check_trimmed(note.frontmatter, "a front matter line is empty or untrimmed");
    for (const std::string& tag : note.tags) {
        check(!tag.empty(), "an empty tag");
        for (const char c : tag) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_';
            check(ok, "a tag holds a character outside its set");
        }
    }
    check(note.hash.size() == 64 && note.hash.find_first_not_of("0123456789abcdef") == std::string::npos,
          "the hash is not 64 lower-case hex digits");
    check(talix::unicode::is_valid_utf8(note.title), "the title is not UTF-8");

    const std::string redacted = v::sanitize_markdown(content);
    const std::vector<std::string_view> in = v::text_lines(content);
    std::vector<std::string_view> out;
    std::size_t start = 0;
    if (!in.empty()) {
        for (;;) {
            const std::size_t lf = redacted.find('\n', start);
            out.push_back(std::string_view(redacted).substr(start, lf == std::string::npos ? lf : lf - start));
            if (lf == std::string::npos) break;
            start = lf + 1;
        }
    }
    check(out.size() == in.size(), "redaction changed the number of lines");
    for (std::size_t i = 0; i < out.size() && i < in.size(); ++i)
        check(out[i] == in[i] || out[i] == "[redacted]", "redaction changed a line without replacing it");
    return 0;
}
