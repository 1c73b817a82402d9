#include "tf/platform/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "tf/encoding.hpp"
#include "tf/fd_io.hpp"
#include "tf/io_error.hpp"
#include "tf/platform/mounts.hpp"
#include "tf/platform/user_folders.hpp"

namespace fs = std::filesystem;

namespace tf::platform {
namespace {

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

std::string system_text(int error_number) { return IoError::from_errno(error_number).display(); }

bool make_folder(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST;
}

struct TrashTarget {
  fs::path trash;      // the Trash folder (files/ and info/ below it)
  fs::path info_path;  // the path written into the info file (absolute, or relative to the top)
};

// The Trash that can take the item by a rename: the home Trash when it lives on the item's file
// system, else the ".Trash-<uid>" folder at the top of the item's mount.
Result<TrashTarget, std::string> choose_trash(const fs::path& item) {
  const fs::path home = home_trash_dir();
  struct stat item_st {};
  if (::lstat(item.c_str(), &item_st) != 0) return err(system_text(errno));
  std::error_code ec;
  fs::create_directories(home / "files", ec);
  fs::create_directories(home / "info", ec);
  struct stat home_st {};
  if (::stat(home.c_str(), &home_st) == 0 && home_st.st_dev == item_st.st_dev) {
    return TrashTarget{home, item};
  }
  const auto mount = mount_containing(parse_mountinfo(read_mountinfo()), item);
  if (!mount) return err(system_text(EXDEV));
  const fs::path top = mount->mount_point;
  const fs::path trash = top / (".Trash-" + std::to_string(::getuid()));
  if (!make_folder(trash, 0700) || !make_folder(trash / "files", 0700) || !make_folder(trash / "info", 0700)) {
    return err(system_text(errno));
  }
  return TrashTarget{trash, item.lexically_relative(top)};
}

}  // namespace

fs::path home_trash_dir() { return data_home() / "Trash"; }

bool is_trash_folder_name(std::string_view name) {
  constexpr std::string_view prefix = ".Trash-";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<fs::path, std::string> trash_item(const fs::path& given) {
  if (!is_valid_utf8(given.native())) return err(std::string("non-UTF-8 path"));
  std::error_code ec;
  // Absolute without resolving links: the last component is moved as it is.
  fs::path item = fs::absolute(given, ec).lexically_normal();
  if (ec) return err(system_text(ec.value()));
  if (!item.has_filename()) item = item.parent_path();
  auto target = choose_trash(item);
  if (!target) return err(std::move(target).error());

  const std::string base = item.filename().string();
  const std::string info_text = "[Trash Info]\nPath=" + percent_encode(target->info_path.string(), "-._~/") +
                                "\nDeletionDate=" + deletion_date() + "\n";
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const fs::path info = target->trash / "info" / (name + ".trashinfo");
    const fs::path dest = target->trash / "files" / name;
    // The info file reserves the name (created exclusively), then the item follows it.
    UniqueFd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return err(system_text(errno));
    }
    auto written = write_all(fd, info_text);
    if (written && fd.close() != 0) written = err(IoError::last());
    if (!written) {
      ::unlink(info.c_str());
      return err(written.error().code != 0 ? system_text(written.error().code) : std::string("short write"));
    }
    struct stat existing {};
    if (::lstat(dest.c_str(), &existing) == 0) {  // a leftover without info file: keep it
      ::unlink(info.c_str());
      continue;
    }
    if (::rename(item.c_str(), dest.c_str()) != 0) {
      const int e = errno;
      ::unlink(info.c_str());
      return err(system_text(e));
    }
    return dest;
  }
  return err(system_text(EEXIST));
}

Status<std::string> restore_trashed_item(const fs::path& trashed, const fs::path& destination) {
  if (!trashed.is_absolute()) return err(system_text(EINVAL));
  if (::rename(trashed.c_str(), destination.c_str()) != 0) return err(system_text(errno));
  const fs::path files = trashed.parent_path();
  if (files.filename() == "files") {
    const fs::path info = files.parent_path() / "info" / (trashed.filename().string() + ".trashinfo");
    ::unlink(info.c_str());
  }
  return Unit{};
}

}  // namespace tf::platform
