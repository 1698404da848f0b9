// Whole-file text for tests that plant files and inspect what was written.
// Any thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <istream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace talix::test {

// What is left in the stream, or "" when nothing can be read. The copy runs
// in the standard library's optimised code: a byte-by-byte iterator loop,
// compiled into unoptimised test code, took seconds over a workspace.
inline std::string stream_text(std::istream& in) {
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// The file's bytes, or "" when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) { return read_text_file(path).value_or(std::string{}); }

// Replaces the file with exactly these bytes; missing parent folders are made.
inline void write_file_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace talix::test
