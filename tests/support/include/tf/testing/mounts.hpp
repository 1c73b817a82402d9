#pragma once
// File systems mounted for one test, inside the test's private mount namespace (a PIDNS integration
// test has one; root, or a user namespace, is needed): a small tmpfs that fills, a folder made
// read-only. Each is unmounted when its owner ends.
//
//   tf::testing::Mount disk = tf::testing::Mount::tmpfs(dir.path(), "size=64k");
//   tf::testing::Mount frozen = tf::testing::Mount::read_only(store.path());   // writes: EROFS

#include <filesystem>
#include <string>
#include <utility>

namespace tf::testing {

class Mount {
 public:
  // A tmpfs with these options over the folder. Throws std::runtime_error when it cannot be mounted.
  static Mount tmpfs(const std::filesystem::path& folder, const std::string& options);
  // The folder bound over itself read-only: root too gets "Read-only file system" writing there.
  // Throws std::runtime_error when it cannot be mounted.
  static Mount read_only(const std::filesystem::path& folder);

  Mount(Mount&& other) noexcept;
  Mount& operator=(Mount&&) = delete;
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount();

 private:
  explicit Mount(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;  // empty once moved from
};

}  // namespace tf::testing
