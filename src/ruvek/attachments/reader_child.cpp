#include "ruvek/attachments/reader_child.h"

#include "process/capture.h"
#include "process/command.h"
#include "ruvek/attachments/pdf_reader.h"

namespace talix::ruvek::attachments {
namespace {

constexpr std::string_view REFUSAL_MARK = "error\n";
// A reader ends within this once asked to.
constexpr std::chrono::milliseconds READER_GRACE{500};

}  // namespace

Result<std::string> run_reader_child(const ReaderCall& call, std::string_view bytes) {
    if (call.cancel && call.cancel->load()) return fail(std::string(READ_STOPPED));
    const auto program = call.program->find();
    if (!program) return fail(std::string(call.unreadable) + ": its reader is not installed");
    process::Command command(program->string());
    command.args(call.arguments);
    command.env_clear();
    command.set_stderr(process::Stdio::null());
    process::CaptureLimits limits;
    // The result, its mark, and one byte that shows a reader that wrote more.
    limits.stdout_cap = call.result_limit + call.mark.size() + 1;
    limits.stderr_cap = 0;
    limits.stdin_bytes = std::string(bytes);
    limits.deadline = std::chrono::steady_clock::now() + call.time_limit;
    limits.grace = READER_GRACE;
    limits.cancel = call.cancel;
    auto captured = process::run_captured(command, limits);
    if (!captured) return fail(std::string(call.unreadable) + ": " + captured.error());
    if (captured->cancelled) return fail(std::string(READ_STOPPED));
    if (captured->timed_out) return fail(std::string(call.too_slow));
    const std::string_view out = captured->stdout_bytes;
    if (!captured->status.success() || captured->stdout_truncated) return fail(std::string(call.unreadable));
    if (out.starts_with(call.mark)) return std::string(out.substr(call.mark.size()));
    if (out.starts_with(REFUSAL_MARK) && out.size() > REFUSAL_MARK.size())
        return fail(std::string(out.substr(REFUSAL_MARK.size())));
    return fail(std::string(call.unreadable));
}

}  // namespace talix::ruvek::attachments
