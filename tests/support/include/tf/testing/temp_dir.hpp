#pragma once
// Temporary folders for tests, always directly inside the system temporary folder (TMPDIR, else
// /tmp), each with a unique name that begins with the given prefix.
//
//   tf::testing::TempDir dir{"tf-models-test"};   // removed with everything in it at the end
//   write_file(dir.path() / "a/b.json", "{}");

#include <filesystem>
#include <string_view>

namespace tf::testing {

// Makes a fresh folder PREFIX-XXXXXX in the system temporary folder and returns its canonical
// path; the caller removes it. Throws std::invalid_argument for a prefix that is empty or not a
// plain name, std::runtime_error when the folder cannot be made.
std::filesystem::path make_temp_dir(std::string_view prefix);

// Removes the folder and everything in it, but only when it lies inside the system temporary
// folder; anything else is left alone. Returns whether it removed something.
bool remove_temp_dir(const std::filesystem::path& dir) noexcept;

// Owns a folder made by make_temp_dir: removed recursively on destruction (entries without write
// or search permission included).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tf-test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tf::testing
