// Whole-file reads and writes for tests. Any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tw::test_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// Replaces the file's content with `text`; false when it cannot be written.
bool write_file(const std::filesystem::path& file, const std::string& text);

}  // namespace tw::test_support
