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

std::string pdf_reader_answer(std::string_view bytes, std::size_t limit, bool marked_pages) {
    auto text = pdf_text(bytes, limit, marked_pages ? PdfPages::marked : PdfPages::joined);
    if (!text) return "error\n" + text.error();
    return std::string(PDF_TEXT_MARK) + *text;
}

namespace {

Result<std::string> read_in_child(std::string_view bytes, std::size_t limit, const ReadControl& control,
                                  bool marked_pages) {
    std::vector<std::string> arguments{std::to_string(limit)};
    if (marked_pages) arguments.emplace_back(PAGES_ARGUMENT);
    return run_reader_child(ReaderCall{.program = &pdf_helper(),
                                       .arguments = std::move(arguments),
                                       .mark = PDF_TEXT_MARK,
                                       .result_limit = limit,
                                       .time_limit = control.pdf_time_limit,
                                       .cancel = control.cancel,
                                       .too_slow = PDF_TOO_SLOW,
                                       .unreadable = "The PDF cannot be read"},
                            bytes);
}

}  // namespace

Result<std::string> pdf_text_in_child(std::string_view bytes, std::size_t limit, const ReadControl& control) {
    return read_in_child(bytes, limit, control, false);
}

Result<std::string> pdf_pages_in_child(std::string_view bytes, std::size_t limit, const ReadControl& control) {
    return read_in_child(bytes, limit, control, true);
}

}  // namespace talix::ruvek::attachments
