/*
 * Whole-file helpers: read_file copies the stream buffer into a string, and write_file truncates
 * and rewrites the file.
 */
#include "tests/support/files.hpp"

#include <fstream>
#include <sstream>

namespace tw::test_support {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check lets a failed final flush count as a failed write.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace tw::test_support
