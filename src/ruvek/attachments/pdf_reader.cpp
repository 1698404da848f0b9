#include "ruvek/attachments/pdf_reader.h"

#include "ruvek/attachments/reader_child.h"
#include "ruvek/attachments/sniff.h"

namespace talix::ruvek::attachments {
namespace {

constexpr std::string_view PDF_TEXT_MARK = "text\n";

// Read by threads that may outlive static destruction.
process::HelperProgram& pdf_helper() {
    static auto* helper = new process::HelperProgram("talix-pdf-text");
    return *helper;
}

}  // namespace

void set_pdf_reader_program(std::filesystem::path program) { pdf_helper().set(std::move(program)); }

std::optional<std::filesystem::path> pdf_reader_program() { return pdf_helper().find(); }

std::string pdf_reader_answer(std::string_view bytes, std::size_t limit) {
    auto text = pdf_text(bytes, limit);
    if (!text) return "error\n" + text.error();
    return std::string(PDF_TEXT_MARK) + *text;
}

Result<std::string> pdf_text_in_child(std::string_view bytes, std::size_t limit, const ReadControl& control) {
    return run_reader_child(ReaderCall{.program = &pdf_helper(),
                                       .arguments = {std::to_string(limit)},
                                       .mark = PDF_TEXT_MARK,
                                       .result_limit = limit,
                                       .time_limit = control.pdf_time_limit,
                                       .cancel = control.cancel,
                                       .too_slow = PDF_TOO_SLOW,
                                       .unreadable = "The PDF cannot be read"},
                            bytes);
}

}  // namespace talix::ruvek::attachments
