#include "tf/testing/files.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tf::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A read that fails once open throws from the stream's buffer whatever its exception mask (a file
  // of /proc whose process ends meanwhile: ESRCH); that too is a file that cannot be read.
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write the test file " + path.string());
}

}  // namespace tf::testing
