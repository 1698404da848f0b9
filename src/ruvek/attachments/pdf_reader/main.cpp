// talix-pdf-text: reads one PDF on standard input and writes its text (or
// the sentence refusing it) on standard output, for pdf_reader.h. Its
// argument is the most text, in bytes, it may write. It ends with its
// parent, and its address space is bounded, so a file that makes poppler
// allocate without end ends this process, not the program.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ruvek/attachments/attachment.h"
#include "ruvek/attachments/pdf_reader.h"
#include "ruvek/attachments/reader_child_main.h"

int main(int argc, char** argv) {
    using namespace talix::ruvek::attachments;
    child::bound_this_process();
    std::size_t limit = TEXT_LIMIT;
    if (argc > 1) limit = std::min<std::size_t>(std::strtoull(argv[1], nullptr, 10), TEXT_LIMIT);
    const bool marked_pages = argc > 2 && std::string_view(argv[2]) == PAGES_ARGUMENT;
    const child::Input in = child::read_input(PDF_LIMIT);
    if (in.failed) return 1;
    if (in.too_large) return child::write_answer("error\nThe file is larger than the 10 MiB a PDF may be") ? 0 : 1;
    return child::write_answer(pdf_reader_answer(in.bytes, limit, marked_pages)) ? 0 : 1;
}
