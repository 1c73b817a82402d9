#include "tf/testing/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tf::testing {
namespace {

namespace fs = std::filesystem;

fs::path temp_root() {
  std::error_code ec;
  fs::path root = fs::canonical(fs::temp_directory_path(ec), ec);
  return ec ? fs::path() : root;
}

// Gives the owner full access to every folder below `dir`, so that a test that took rights away
// cannot leave its folder behind. Links are not followed.
void make_removable(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) make_removable(it->path());
  }
}

bool remove_inside(const fs::path& dir, const fs::path& root) noexcept {
  try {
    std::error_code ec;
    if (root.empty() || !dir.is_absolute()) return false;
    const fs::file_status status = fs::symlink_status(dir, ec);
    if (ec || status.type() != fs::file_type::directory) return false;
    // The folder itself must be a real folder directly inside the root (after ".." is resolved
    // in the text): never a link, never the root itself, never anything below another folder.
    fs::path normal = dir.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    const fs::path canonical = fs::canonical(normal, ec);
    if (ec || canonical != normal || canonical.parent_path() != root) return false;
    make_removable(canonical);
    return fs::remove_all(canonical, ec) > 0 && !ec;
  } catch (...) {
    return false;
  }
}

}  // namespace

fs::path make_temp_dir(std::string_view prefix) {
  if (prefix.empty() || prefix == "." || prefix == ".." || prefix.find('/') != std::string_view::npos ||
      prefix.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("a temporary folder's prefix must be a plain name: \"" + std::string(prefix) + "\"");
  }
  const fs::path root = temp_root();
  if (root.empty()) throw std::runtime_error("no system temporary folder");
  std::string pattern = (root / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern + ": " +
                             std::error_code(errno, std::generic_category()).message());
  }
  return fs::path(pattern);
}

bool remove_temp_dir(const fs::path& dir) noexcept { return remove_inside(dir, temp_root()); }

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() { remove_inside(path_, path_.parent_path()); }

}  // namespace tf::testing
