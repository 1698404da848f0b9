// One outside file handed to a reader program of ours on its standard
// input, its answer read back from its standard output ("<mark>\n" and the
// result, or "error\n" and a sentence), under a time limit and a stop flag:
// the child is stopped (SIGTERM, a grace, SIGKILL) when either passes. What
// the PDF reader and the image preview share. Any thread; each call owns its
// child.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process/helper_program.h"

namespace talix::ruvek::attachments {

struct ReaderCall {
    const process::HelperProgram* program = nullptr;
    std::vector<std::string> arguments;
    // What a good answer starts with, before its result.
    std::string_view mark;
    std::size_t result_limit = 0;
    std::chrono::milliseconds time_limit{0};
    const std::atomic<bool>* cancel = nullptr;
    // The sentences of a child too slow, and of one that died or answered
    // nothing that reads.
    std::string_view too_slow;
    std::string_view unreadable;
};

// The result after the mark, or the child's own sentence, or one of the
// call's sentences (READ_STOPPED when the flag was set).
[[nodiscard]] Result<std::string> run_reader_child(const ReaderCall& call, std::string_view bytes);

}  // namespace talix::ruvek::attachments
