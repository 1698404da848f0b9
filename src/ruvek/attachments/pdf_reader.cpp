#include "ruvek/attachments/pdf_reader.h"

#include "process/capture.h"
#include "process/command.h"
#include "process/helper_program.h"
#include "ruvek/attachments/sniff.h"

namespace talix::ruvek::attachments {
namespace {

constexpr std::string_view TEXT_MARK = "text\n";
constexpr std::string_view ERROR_MARK = "error\n";
constexpr std::string_view UNREADABLE = "The PDF cannot be read";
// The reader ends within this once asked to.
constexpr std::chrono::milliseconds READER_GRACE{500};

// Read by threads that may outlive static destruction.
process::HelperProgram& reader_helper() {
    static auto* helper = new process::HelperProgram("talix-pdf-text");
    return *helper;
}

}  // namespace

void set_pdf_reader_program(std::filesystem::path program) { reader_helper().set(std::move(program)); }

std::optional<std::filesystem::path> pdf_reader_program() { return reader_helper().find(); }

std::string pdf_reader_answer(std::string_view bytes, std::size_t limit) {
    auto text = pdf_text(bytes, limit);
    if (!text) return std::string(ERROR_MARK) + text.error();
    return std::string(TEXT_MARK) + *text;
}

Result<std::string> pdf_text_in_child(std::string_view bytes, std::size_t limit, const ReadControl& control) {
    if (control.cancel && control.cancel->load()) return fail(std::string(READ_STOPPED));
    const auto program = pdf_reader_program();
    if (!program) return fail("The PDF cannot be read: its reader is not installed");
    process::Command command(program->string());
    command.arg(std::to_string(limit));
    command.env_clear();
    command.set_stderr(process::Stdio::null());
    process::CaptureLimits limits;
    // The text, its mark, and one byte that shows a reader that wrote more.
    limits.stdout_cap = limit + TEXT_MARK.size() + 1;
    limits.stderr_cap = 0;
    limits.stdin_bytes = std::string(bytes);
    limits.deadline = std::chrono::steady_clock::now() + control.pdf_time_limit;
    limits.grace = READER_GRACE;
    limits.cancel = control.cancel;
    auto captured = process::run_captured(command, limits);
    if (!captured) return fail(std::string(UNREADABLE) + ": " + captured.error());
    if (captured->cancelled) return fail(std::string(READ_STOPPED));
    if (captured->timed_out) return fail(std::string(PDF_TOO_SLOW));
    const std::string_view out = captured->stdout_bytes;
    if (!captured->status.success() || captured->stdout_truncated) return fail(std::string(UNREADABLE));
    if (out.starts_with(TEXT_MARK)) return std::string(out.substr(TEXT_MARK.size()));
    if (out.starts_with(ERROR_MARK) && out.size() > ERROR_MARK.size())
        return fail(std::string(out.substr(ERROR_MARK.size())));
    return fail(std::string(UNREADABLE));
}

}  // namespace talix::ruvek::attachments
