// Whole-file text for tests that plant files and inspect what was written.
// Any thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace talix::test {

// The file's bytes, or "" when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) { return read_text_file(path).value_or(std::string{}); }

// Replaces the file with exactly these bytes; missing parent folders are made.
inline void write_file_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace talix::test
