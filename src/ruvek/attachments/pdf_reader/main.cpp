// talix-pdf-text: reads one PDF on standard input and writes its text (or
// the sentence refusing it) on standard output, for pdf_reader.h. Its
// argument is the most text, in bytes, it may write. It ends with its
// parent, and its address space is bounded, so a file that makes poppler
// allocate without end ends this process, not the program.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "ruvek/attachments/attachment.h"
#include "ruvek/attachments/pdf_reader.h"

namespace {

constexpr rlim_t ADDRESS_SPACE_LIMIT = rlim_t{4} * 1024 * 1024 * 1024;

bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talix::ruvek::attachments;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const rlimit space{ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT};
    ::setrlimit(RLIMIT_AS, &space);
    std::size_t limit = TEXT_LIMIT;
    if (argc > 1) limit = std::min<std::size_t>(std::strtoull(argv[1], nullptr, 10), TEXT_LIMIT);
    std::string bytes;
    char buffer[65536];
    while (bytes.size() <= PDF_LIMIT) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (bytes.size() > PDF_LIMIT) return write_all("error\nThe file is larger than the 10 MiB a PDF may be") ? 0 : 1;
    return write_all(pdf_reader_answer(bytes, limit)) ? 0 : 1;
}
