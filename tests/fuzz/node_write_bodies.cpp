// Fuzzes the journal, project creation and knowledge import body readers as the listener
// hands them a body: the first byte chooses the reader, the rest is the
// body. Properties: every refusal is the reader's own text, a body over
// its limit is refused for its size alone, an accepted journal project
// passes the project check only trimmed, 1 to 200 characters and free of
// control characters, an accepted import label at most 160 characters
// without control characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "ondova/listener/node/node_bodies.h"

namespace {

namespace node = talix::ondova::listener::node;
namespace unicode = talix::unicode;
using talix::fuzz::check;

constexpr std::string_view JOURNAL_SHAPE =
    R"(invalid_journal_request: body must be {"project": string, "entry": string})";
constexpr std::string_view PROJECT_SHAPE =
    R"(invalid_project_request: body must be {"name": string, "goal": string})";

bool free_of_controls(std::string_view text) {
    bool ok = true;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) ok = false;
    });
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 3 == 2) {
        auto import = node::read_knowledge_import_body(body);
        if (body.size() > node::KNOWLEDGE_IMPORT_BODY_LIMIT)
            check(!import && import.error() == "invalid_knowledge_import: request body exceeds 16 KiB",
                  "16 KiB limit");
        if (!import) {
            check(import.error().starts_with("invalid_knowledge_import: "), "a refusal is the reader's own text");
            return 0;
        }
        check(!import->label || (unicode::scalar_count(*import->label) <= node::MAX_KNOWLEDGE_LABEL_CHARS &&
                                 free_of_controls(*import->label)),
              "a label is at most 160 characters without controls");
        return 0;
    }
    if (data[0] % 3 == 0) {
        auto journal = node::read_journal_body(body);
        if (body.size() > node::JOURNAL_BODY_LIMIT)
            check(!journal && journal.error() == "invalid_journal_request: request body exceeds 64 KiB",
                  "64 KiB limit");
        if (!journal) {
            check(journal.error() == JOURNAL_SHAPE || body.size() > node::JOURNAL_BODY_LIMIT,
                  "a refusal is the reader's own text");
            return 0;
        }
        check(unicode::is_valid_utf8(journal->project) && unicode::is_valid_utf8(journal->entry),
              "accepted texts are UTF-8");
        auto project = node::validate_journal_project(journal->project);
        if (project) {
            check(unicode::trim_whitespace(*project) == *project && !project->empty() &&
                      unicode::scalar_count(*project) <= node::MAX_JOURNAL_PROJECT_CHARS && free_of_controls(*project),
                  "a project text is trimmed, 1-200 characters, without controls");
        } else {
            check(project.error() == "invalid_journal_request: project must be a project id, folder or name",
                  "the project refusal text");
        }
        return 0;
    }
    auto created = node::read_project_create_body(body);
    if (body.size() > node::PROJECT_BODY_LIMIT)
        check(!created && created.error() == "invalid_project_request: request body exceeds 16 KiB", "16 KiB limit");
    if (!created) {
        check(created.error() == PROJECT_SHAPE || body.size() > node::PROJECT_BODY_LIMIT,
              "a refusal is the reader's own text");
        return 0;
    }
    check(unicode::is_valid_utf8(created->name), "an accepted name is UTF-8");
    return 0;
}
