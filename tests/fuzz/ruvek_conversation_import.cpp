// Fuzz target: a conversation file an import reads, checked whole before
// anything is written (ruvek/store/conversation_files.h). An accepted file
// is at most 64 MiB and of this version, and its records hang together:
// every message's run, every run's requester and earlier attempt, every
// tool call's run is a record of the same file, every message's parent one
// written before it, only user messages carry files, only answers carry
// sources (each of a known kind, with an id and a count), and no id
// repeats.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "knowledge/source.h"
#include "ruvek/attachments/attachment.h"
#include "ruvek/store/conversation_files.h"

namespace {

namespace rs = talix::ruvek::store;
using talix::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto file = rs::read_conversation_export(text);
    if (!file) {
        check(!file.error().empty(), "a refusal has a sentence");
        return 0;
    }
    check(size <= rs::IMPORT_FILE_LIMIT, "an accepted file is at most 64 MiB");
    check(file->version == rs::EXPORT_FORMAT_VERSION, "an accepted file is of this version");
    std::set<std::string> messages;
    std::set<std::string> runs;
    std::set<std::string> calls;
    for (const auto& m : file->messages) check(messages.insert(m.message.message_id).second, "message ids are unique");
    for (const auto& r : file->runs) check(runs.insert(r.run_id).second, "run ids are unique");
    for (const auto& c : file->tool_calls) {
        check(calls.insert(c.tool_call_id).second, "tool call ids are unique");
        check(runs.contains(c.run_id), "a tool call's run is in the file");
    }
    std::set<std::string> earlier;
    for (const auto& m : file->messages) {
        check(!m.message.run_id || runs.contains(*m.message.run_id), "a message's run is in the file");
        check(!m.parent_message_id || earlier.contains(*m.parent_message_id),
              "a message's parent comes before it in the file");
        check(m.message.metadata.is_object(), "metadata is an object");
        check(m.attachments.empty() || m.message.role == "user", "only a user's message carries files");
        check(m.attachments.size() <= talix::ruvek::attachments::MESSAGE_ATTACHMENT_LIMIT,
              "a message carries at most its limit of files");
        check(m.sources.empty() || m.message.role == "assistant", "only an assistant's answer carries sources");
        check(m.sources.size() <= 64, "an answer carries at most 64 sources");
        for (const auto& source : m.sources) {
            check(talix::knowledge::source_kind_from_name(source.at("kind").get<std::string>()).has_value(),
                  "a source is of a known kind");
            check(!source.at("sourceId").get<std::string>().empty(), "a source has an id");
            check(source.at("characters").is_number_unsigned(), "a source counts its characters");
        }
        earlier.insert(m.message.message_id);
    }
    for (const auto& r : file->runs) {
        check(messages.contains(r.requester_message_id), "a run's requester is in the file");
        check(!r.retry_of_run_id || runs.contains(*r.retry_of_run_id), "a retried run is in the file");
    }
    return 0;
}
