// Fuzzes what the brain surfaces read from outside: the wiki mutation and
// the graph queries the interface sends, page cursors, wiki source titles
// (imported file paths), wiki bodies (import headers, prompt excerpts) and
// contributed claims. Accepted requests must write back to texts that read
// the same; names built from titles never hold "..", "/" or a non-slug byte;
// excerpts stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "memory/brain/brain.h"
#include "memory/brain_files/naming.h"
#include "memory/node_index/browse.h"
#include "memory/projection/projection.h"
#include "memory/wiki/context.h"
#include "memory/wiki/types.h"

namespace {

using namespace talix;

template <class T>
void request(std::string_view text) {
    auto read = dispatcher::read_text<T>(text);
    if (!read) {
        fuzz::check(read.error().size() < 600, "a refusal stays short");
        return;
    }
    auto written = dispatcher::write_text(*read);
    fuzz::check(written.has_value(), "an accepted request writes");
    auto again = dispatcher::read_text<T>(*written);
    fuzz::check(again.has_value(), "the written request reads again");
    fuzz::check(dispatcher::write_text(*again).value() == *written, "the rewrite is byte-identical");
}

bool slug_safe(std::string_view name) {
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    }
    return name.find("..") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::memory;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    request<wiki::WikiMutation>(text);
    request<node_index::NodeIndexQuery>(text);
    request<node_index::NodeEdgeQuery>(text);
    request<node_index::NodeClusterQuery>(text);
    if (auto mutation = dispatcher::read_text<wiki::WikiMutation>(text)) {
        fuzz::check(wiki::hash_request(*mutation).size() == 64, "a mutation hashes");
    }

    if (auto cursor = node_index::decode_cursor(text, "node index")) {
        fuzz::check(node_index::encode_cursor(cursor->first, cursor->second) == text, "a cursor round-trips");
    }

    if (auto path = brain_files::wiki_source_file(text)) {
        for (const auto& folder : path->folders) fuzz::check(!folder.empty() && slug_safe(folder), "safe folders");
        fuzz::check(path->file_name.ends_with(".md") && slug_safe(path->file_name), "a safe file name");
    }
    const std::string slug = brain_files::slug(text);
    fuzz::check(slug.size() <= 65 && slug_safe(slug), "a slug is short and safe");

    wiki::WikiItem item;
    item.id = "fuzz";
    item.kind = wiki::WikiKind::source;
    item.body = std::string(text);
    json::Value object = {{"projection", json::Value::object()}};
    projection::record_imported_source_origin(object, item, std::nullopt, std::nullopt);
    if (object["projection"].contains("contentSha256")) {
        fuzz::check(object["projection"]["contentSha256"].get<std::string>().size() == 64, "a 64-digit hash");
    }
    const auto cut = projection::cut_at_char_boundary(text, 19924);
    fuzz::check(cut.size() <= 19924 && text.starts_with(cut), "the cut is a prefix");

    const auto terms = wiki::wiki_context_terms(text);
    fuzz::check(terms.size() <= 15, "at most 15 terms");
    if (unicode::is_valid_utf8(text)) {
        const std::string excerpt = brain::brain_excerpt(text, terms);
        fuzz::check(unicode::scalar_count(excerpt) <= 600, "an excerpt of at most 600 characters");
        static_cast<void>(brain::validate_brain_contribute(text, "agent_inferred", std::string(text), false));
    }
    return 0;
}
