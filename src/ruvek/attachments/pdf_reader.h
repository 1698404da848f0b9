// A PDF's text read in a child process (talix-pdf-text), so a file that
// keeps poppler busy for minutes, or makes it abort, costs a child that is
// stopped (SIGTERM, a grace, SIGKILL) at the time limit or when the caller
// gives the read up, never the program's time or life. Any thread; each
// call owns its child.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::ruvek::attachments {

inline constexpr std::chrono::milliseconds PDF_READ_TIME_LIMIT{20000};
inline constexpr std::string_view PDF_TOO_SLOW = "The PDF takes too long to read";
inline constexpr std::string_view READ_STOPPED = "The file was not read: its reading was stopped";

// How long a read may take, and a flag that gives it up when set.
struct ReadControl {
    std::chrono::milliseconds pdf_time_limit = PDF_READ_TIME_LIMIT;
    const std::atomic<bool>* cancel = nullptr;
};

// Where the reader program is: the one given here (tests), else
// lib/talix-os/talix-pdf-text beside the program's folder.
void set_pdf_reader_program(std::filesystem::path program);
[[nodiscard]] std::optional<std::filesystem::path> pdf_reader_program();

// The text of every page (as pdf_text), read by the reader program under
// `control`: PDF_TOO_SLOW past the time limit, READ_STOPPED once the flag
// is set, "The PDF cannot be read" when the reader dies on it.
[[nodiscard]] Result<std::string> pdf_text_in_child(std::string_view bytes, std::size_t limit,
                                                    const ReadControl& control);
// The same with each page after a form feed (sniff.h's PdfPages::marked).
[[nodiscard]] Result<std::string> pdf_pages_in_child(std::string_view bytes, std::size_t limit,
                                                     const ReadControl& control);

// The reader program's side: the answer it writes for `bytes` ("text\n" and
// the text, or "error\n" and the sentence); its argument PAGES_ARGUMENT
// asks for the marked pages.
inline constexpr std::string_view PAGES_ARGUMENT = "--pages";
[[nodiscard]] std::string pdf_reader_answer(std::string_view bytes, std::size_t limit, bool marked_pages = false);

}  // namespace talix::ruvek::attachments
