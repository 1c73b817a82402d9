// Atomic file replacement and random UUIDs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "tf/atomic_file.hpp"
#include "tf/fd_io.hpp"
#include "tf/io_error.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf/testing/thread_start.hpp"
#include "tf/uuid.hpp"

namespace tf {
namespace {
namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  tf::testing::TempDir tmp_{"tf-atomic"};
  fs::path dir_ = tmp_.path();
};

TEST_F(AtomicFile, ReplacesWholeAndLeavesNoTemporary) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(replace_file_atomically(target, "first, and longer").ok());
  ASSERT_TRUE(replace_file_atomically(target, "second").ok());
  EXPECT_EQ(tf::testing::read_file(target), "second");
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));

  ASSERT_TRUE(replace_file_atomically(target, "", {.temp_path = dir_ / "custom.tmp"}).ok());
  EXPECT_EQ(tf::testing::read_file(target), "");
  EXPECT_FALSE(fs::exists(dir_ / "custom.tmp"));
}

TEST_F(AtomicFile, ModeBeforeUmask) {
  const auto target = dir_ / "secret";
  ASSERT_TRUE(replace_file_atomically(target, "x", {.mode = 0600}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file the user chose keeps its mode when it is replaced (the umask takes nothing from it), through
// a link the mode of the file it leads to; `mode` is for a file made where there was none.
TEST_F(AtomicFile, AReplacedFileKeepsItsModeWhenAsked) {
  struct Case {
    const char* what;
    mode_t before;  // 0: no file there
    bool keep_mode;
    bool through_link;
    mode_t after;
  };
  const Case cases[] = {
      {"kept", 0666, true, false, 0666},
      {"kept through a link", 0640, true, true, 0640},
      {"no file there: the mode asked for", 0, true, false, 0600},
      {"not asked: the mode asked for", 0666, false, false, 0600},
  };
  const mode_t umask_before = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "file");
    fs::remove_all(dir_ / "link");
    if (c.before != 0) {
      tf::testing::write_file(dir_ / "file", "old");
      ASSERT_EQ(::chmod((dir_ / "file").c_str(), c.before), 0);
    }
    if (c.through_link) fs::create_symlink(dir_ / "file", dir_ / "link");
    const AtomicWriteOptions options{.mode = 0600, .keep_mode = c.keep_mode, .links = Links::follow};
    ASSERT_TRUE(replace_file_atomically(dir_ / (c.through_link ? "link" : "file"), "new", options).ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(tf::testing::read_file(dir_ / "file"), "new");
  }
  ::umask(umask_before);
}

// With links followed, what stands at the target itself is judged as what a link leads to is: a
// FIFO there is refused and stays.
TEST_F(AtomicFile, AFollowedTargetThatIsNoRegularFileIsRefused) {
  const auto target = dir_ / "chosen.md";
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  auto st = replace_file_atomically(target, "x", {.unique_temp = true, .links = Links::follow});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "not a regular file: a FIFO");
  EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::fifo);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(AtomicFile, FailuresLeaveTheTargetAndNoTemporary) {
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(replace_file_atomically(target, "kept").ok());

  // The target is a non-empty folder: the rename fails.
  const auto folder = dir_ / "folder";
  fs::create_directories(folder / "inside");
  auto st = replace_file_atomically(folder, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().code, 0);
  EXPECT_NE(st.error().display().find(" (os error "), std::string::npos) << st.error().display();
  EXPECT_FALSE(fs::exists(dir_ / "folder.tmp"));

  // The folder is missing: nothing is created.
  auto missing = replace_file_atomically(dir_ / "nope" / "state.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
  EXPECT_EQ(tf::testing::read_file(target), "kept");
}

TEST_F(AtomicFile, CreatesTheMissingParentWhenAsked) {
  const fs::path target = dir_ / "a" / "b" / "state.json";
  ASSERT_TRUE(replace_file_atomically(target, "x", {.create_parent = true}).ok());
  EXPECT_EQ(tf::testing::read_file(target), "x");

  // A file where a folder should be: the folder's error, and nothing written.
  tf::testing::write_file(dir_ / "plain", "");
  auto blocked = replace_file_atomically(dir_ / "plain" / "state.json", "x", {.create_parent = true});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().code, ENOTDIR);
  EXPECT_EQ(tf::testing::read_file(dir_ / "plain"), "");
}

TEST_F(AtomicFile, WholeFileReadsAreBoundedAndWritesComplete) {
  const fs::path file = dir_ / "whole.txt";
  const std::string text(40000, 'x');  // more than one read's buffer
  ASSERT_TRUE(write_whole_file(file, text, 0600).ok());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  struct Case {
    std::size_t max_bytes;
    bool fits;
  } cases[] = {{text.size(), true}, {text.size() + 1, true}, {text.size() - 1, false}, {0, false}};
  for (const auto& c : cases) {
    auto read = read_whole_file(file, c.max_bytes);
    ASSERT_EQ(read.ok(), c.fits) << c.max_bytes;
    if (c.fits) {
      EXPECT_EQ(*read, text);
    } else {
      EXPECT_EQ(read.error().code, EFBIG);
    }
  }
  ASSERT_TRUE(write_whole_file(file, "").ok());  // truncates
  EXPECT_EQ(read_whole_file(file, 0).value_or("?"), "");

  EXPECT_EQ(read_whole_file(dir_ / "missing", 10).error().code, ENOENT);
  EXPECT_EQ(write_whole_file(dir_ / "no" / "folder", "x").error().code, ENOENT);
}

// What is not a regular file is refused with the reader's own text, and a FIFO without a writer or
// a link to an endless device does not hold the reader: each read runs on a thread of its own and
// must end well inside a generous bound (a read that hangs is left behind and fails the test). A
// link is refused unless the caller follows links; followed, what it names is judged.
TEST_F(AtomicFile, WholeFileReadsRefuseWhatIsNotARegularFile) {
  const fs::path fifo = dir_ / "Info.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir_ / "zero";
  fs::create_symlink("/dev/zero", zero);
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  const fs::path large = dir_ / "large";
  tf::testing::write_file(large, "");
  fs::resize_file(large, 100u << 20);  // 100 MB, sparse
  const fs::path plain = dir_ / "plain";
  tf::testing::write_file(plain, "plain text");
  const fs::path to_plain = dir_ / "to-plain";
  fs::create_symlink(plain, to_plain);
  const fs::path to_fifo = dir_ / "to-fifo";
  fs::create_symlink(fifo, to_fifo);
  const fs::path to_nothing = dir_ / "to-nothing";
  fs::create_symlink(dir_ / "missing", to_nothing);

  struct Case {
    const char* what;
    fs::path path;
    Links links;
    std::string text;  // the refusal; empty: read, giving "plain text"
  };
  const Case cases[] = {
      {"a FIFO", fifo, Links::refuse, "not a regular file: a FIFO"},
      {"a link to /dev/zero", zero, Links::refuse, "not a regular file: a link"},
      {"a followed link to /dev/zero", zero, Links::follow, "not a regular file: a device"},
      {"a device", "/dev/zero", Links::refuse, "not a regular file: a device"},
      {"a directory", folder, Links::refuse, "Is a directory (os error 21)"},
      {"a 100 MB file", large, Links::refuse, "File too large (os error 27)"},
      {"a link to a regular file", to_plain, Links::refuse, "not a regular file: a link"},
      {"a followed link to a regular file", to_plain, Links::follow, ""},
      {"a link above the file", dir_ / "to-folder" / "plain", Links::refuse, ""},
      {"a followed link to a FIFO", to_fifo, Links::follow, "not a regular file: a FIFO"},
      {"a followed link to a missing file", to_nothing, Links::follow, "not a regular file: a link to a missing file"},
      {"a link to a missing file", to_nothing, Links::refuse, "not a regular file: a link"},
  };
  fs::create_directory_symlink(dir_, dir_ / "to-folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = std::make_shared<std::optional<Result<std::string, IoError>>>();
    ASSERT_TRUE(tf::testing::ends_within_bound(
        [read, path = c.path, links = c.links] { read->emplace(read_whole_file(path, 1u << 20, links)); }));
    if (c.text.empty()) {
      ASSERT_TRUE((*read)->ok()) << (*read)->error().display();
      EXPECT_EQ((*read)->value(), "plain text");
      continue;
    }
    ASSERT_FALSE((*read)->ok());
    EXPECT_EQ((*read)->error().display(), c.text);
    // The opening alone refuses the same, but the size's.
    if (c.path != large) {
      EXPECT_EQ(open_regular_file(c.path, c.links).error().display(), c.text);
    }
  }
}

// Writing, in place and through the atomic replacement's temporary file, refuses what is not a
// regular file without waiting and without touching it: a FIFO (with or without a reader: nothing
// reaches the reader), a link (what it names is left as it was), a device, a folder. A 100 MB file
// in place is truncated to what is written. Each write runs on a thread of its own with a bound.
TEST_F(AtomicFile, WritesRefuseWhatIsNotARegularFile) {
  const fs::path elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* what;
    std::function<fs::path()> make;  // makes the thing and gives the path to write at
    std::string text;                // the refusal; empty: written
    bool device = false;             // the path is one of the system's devices
  };
  int reader = -1;
  const Case cases[] = {
      {"a FIFO without a reader",
       [&] {
         const fs::path p = dir_ / "fifo";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       "not a regular file: a FIFO"},
      {"a FIFO with a reader",
       [&] {
         const fs::path p = dir_ / "read-fifo";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         EXPECT_GE(reader, 0);
         return p;
       },
       "not a regular file: a FIFO"},
      {"a link to /dev/zero",
       [&] {
         const fs::path p = dir_ / "zero";
         fs::create_symlink("/dev/zero", p);
         return p;
       },
       "not a regular file: a link"},
      {"a link to a regular file",
       [&] {
         const fs::path p = dir_ / "to-elsewhere";
         fs::create_symlink(elsewhere, p);
         return p;
       },
       "not a regular file: a link"},
      {"a device",
       [&] {
         // A device node of the test's own (the null device's numbers) where one may be made, so that
         // the replacement's temporary file may be a device too: a fault that removed it would remove
         // only this one. Else the system's, which is never handed to the replacement.
         const fs::path p = dir_ / "null";
         if (::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) return p;
         return fs::path("/dev/null");
       },
       "not a regular file: a device", true},
      {"a directory",
       [&] {
         const fs::path p = dir_ / "folder";
         fs::create_directory(p);
         return p;
       },
       "Is a directory (os error 21)"},
      {"a 100 MB file",
       [&] {
         const fs::path p = dir_ / "large";
         tf::testing::write_file(p, "");
         fs::resize_file(p, 100u << 20);
         return p;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool atomic : {false, true}) {
      SCOPED_TRACE(atomic ? "the atomic replacement's temporary file" : "in place");
      tf::testing::write_file(elsewhere, "untouched");
      const fs::path path = c.make();
      // A system device is never handed to the replacement as its temporary file: a fault there
      // could remove it.
      if (atomic && c.device && path.parent_path() != dir_) continue;
      const fs::file_type type = fs::symlink_status(path).type();
      const fs::path target = atomic ? dir_ / "target" : path;
      auto written = std::make_shared<std::optional<Status<IoError>>>();
      ASSERT_TRUE(tf::testing::ends_within_bound([written, atomic, path, target] {
        written->emplace(atomic ? replace_file_atomically(target, "new", {.temp_path = path})
                                : write_whole_file(path, "new"));
      }));
      if (c.text.empty()) {
        ASSERT_TRUE((*written)->ok()) << (*written)->error().display();
        EXPECT_EQ(tf::testing::read_file(target), "new");
      } else {
        ASSERT_FALSE((*written)->ok());
        EXPECT_EQ((*written)->error().display(), c.text);
        EXPECT_FALSE(fs::exists(dir_ / "target"));
        EXPECT_EQ(fs::symlink_status(path).type(), type) << "what was refused stays as it was";
      }
      EXPECT_EQ(tf::testing::read_file(elsewhere), "untouched");
      if (reader >= 0) {
        char byte;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing reached the FIFO's reader";
        ::close(reader);
        reader = -1;
      }
      std::error_code ec;
      if (path.parent_path() == dir_) fs::remove_all(path, ec);
      fs::remove(dir_ / "target", ec);
    }
  }

  // A path the user chose may be a link, and is written through when the caller follows links.
  tf::testing::write_file(elsewhere, "untouched");
  fs::create_symlink(elsewhere, dir_ / "chosen");
  ASSERT_TRUE(write_whole_file(dir_ / "chosen", "new", 0644, Links::follow).ok());
  EXPECT_EQ(tf::testing::read_file(elsewhere), "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "chosen"));
}

// A file the user keeps elsewhere through a link is replaced where the link leads: the link stays,
// the file it leads to gets the new content, and the temporary file is made beside that file (a
// FIFO put where a temporary file beside the link would go holds nothing up; one put beside the
// file it leads to is refused). What the link leads to must be a regular file or nothing yet;
// anything else is refused untouched, without waiting. Links refused, a link at the target is
// replaced by the new file and what it led to is left alone (the files of run state).
TEST_F(AtomicFile, AFollowedLinkKeepsItsPlaceAndTheFileItLeadsToIsReplaced) {
  const fs::path store = dir_ / "store";        // where the application keeps its file
  const fs::path dotfiles = dir_ / "dotfiles";  // where the user keeps it
  struct Case {
    const char* what;
    std::function<void()> make;  // makes what store/file stands for
    fs::path leads_to;           // the file written; empty: refused
    std::string refusal;
    Links links = Links::follow;
  };
  const Case cases[] = {
      {"a link to a regular file", [&] { fs::create_symlink(dotfiles / "file", store / "file"); }, dotfiles / "file",
       ""},
      {"a relative link through a second link",
       [&] {
         fs::create_symlink("../dotfiles/hop", store / "file");
         fs::create_symlink("file", dotfiles / "hop");
       },
       dotfiles / "file", ""},
      {"a link to a file not yet there",
       [&] {
         fs::remove(dotfiles / "file");
         fs::create_symlink(dotfiles / "file", store / "file");
       },
       dotfiles / "file", ""},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((dotfiles / "fifo").c_str(), 0600), 0);
         fs::create_symlink(dotfiles / "fifo", store / "file");
       },
       {},
       "not a regular file: a FIFO"},
      {"a link to a device",
       [&] { fs::create_symlink("/dev/null", store / "file"); },
       {},
       "not a regular file: a device"},
      {"a link to a folder",
       [&] { fs::create_directory_symlink(dotfiles, store / "file"); },
       {},
       "Is a directory (os error 21)"},
      {"links in a loop",
       [&] {
         fs::create_symlink(store / "other", store / "file");
         fs::create_symlink(store / "file", store / "other");
       },
       {},
       "Too many levels of symbolic links (os error 40)"},
      {"a link, refused", [&] { fs::create_symlink(dotfiles / "file", store / "file"); }, store / "file", "",
       Links::refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store);
    fs::remove_all(dotfiles);
    fs::create_directories(store);
    fs::create_directories(dotfiles);
    tf::testing::write_file(dotfiles / "file", "the user's");
    c.make();
    // Where a temporary file beside the link would go: a FIFO nobody reads (refused links put theirs
    // there).
    if (c.links == Links::follow) {
      ASSERT_EQ(::mkfifo((store / "file.tmp").c_str(), 0600), 0);
    }
    const fs::file_type before = fs::symlink_status(store / "file").type();

    auto written = std::make_shared<std::optional<Status<IoError>>>();
    ASSERT_TRUE(tf::testing::ends_within_bound([written, target = store / "file", links = c.links] {
      written->emplace(replace_file_atomically(target, "new", {.links = links}));
    }));
    if (c.leads_to.empty()) {
      ASSERT_FALSE((*written)->ok());
      EXPECT_EQ((*written)->error().display(), c.refusal);
      EXPECT_EQ(fs::symlink_status(store / "file").type(), before) << "the link stays as it was";
      EXPECT_EQ(tf::testing::read_file(dotfiles / "file"), "the user's");
      continue;
    }
    ASSERT_TRUE((*written)->ok()) << (*written)->error().display();
    EXPECT_EQ(tf::testing::read_file(c.leads_to), "new");
    if (c.links == Links::follow) {
      EXPECT_TRUE(fs::is_symlink(store / "file")) << "the link stays";
    } else {
      EXPECT_FALSE(fs::is_symlink(store / "file")) << "a refused link is replaced";
      EXPECT_EQ(tf::testing::read_file(dotfiles / "file"), "the user's");
    }
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dotfiles)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left.count("file.tmp"), 0u) << "no temporary file left beside the file it leads to";
  }

  // Beside the file the link leads to, the temporary file is refused where it stands: that is where
  // it is made.
  fs::remove_all(store);
  fs::remove_all(dotfiles);
  fs::create_directories(store);
  fs::create_directories(dotfiles);
  tf::testing::write_file(dotfiles / "file", "the user's");
  fs::create_symlink(dotfiles / "file", store / "file");
  ASSERT_EQ(::mkfifo((dotfiles / "file.tmp").c_str(), 0600), 0);
  auto beside = replace_file_atomically(store / "file", "new", {.links = Links::follow});
  ASSERT_FALSE(beside.ok());
  EXPECT_EQ(beside.error().display(), "not a regular file: a FIFO");
  EXPECT_EQ(tf::testing::read_file(dotfiles / "file"), "the user's");
}

// The file a link leads to on another file system (a memory file system, when the machine has one
// apart from the test's folder): the temporary file beside it keeps the rename on that file system.
TEST_F(AtomicFile, AFollowedLinkAcrossFileSystemsIsReplacedInPlace) {
  struct stat here {};
  struct stat shm {};
  if (::stat(dir_.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  }
  const fs::path other = fs::path("/dev/shm") / ("tf-atomic-" + std::to_string(::getpid()));
  fs::create_directories(other);
  tf::testing::write_file(other / "file", "the user's");
  fs::create_symlink(other / "file", dir_ / "file");
  auto st = replace_file_atomically(dir_ / "file", "new", {.unique_temp = true, .links = Links::follow});
  std::string content = tf::testing::read_file(other / "file");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(other)) ++entries;
  fs::remove_all(other);
  ASSERT_TRUE(st.ok()) << st.error().display();
  EXPECT_EQ(content, "new");
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(fs::is_symlink(dir_ / "file"));
}

TEST(Uuid, Version4Form) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(AtomicFile, UniqueTemporaryLeavesAFixedOneAloneAndNothingBehind) {
  const auto target = dir_ / "store.json";
  { std::ofstream(dir_ / "store.json.tmp") << "another writer's"; }
  ASSERT_TRUE(replace_file_atomically(target, "one", {.mode = 0600, .unique_temp = true}).ok());
  ASSERT_TRUE(replace_file_atomically(target, "two", {.mode = 0600, .unique_temp = true}).ok());
  EXPECT_EQ(tf::testing::read_file(target), "two");
  EXPECT_EQ(tf::testing::read_file(dir_ / "store.json.tmp"), "another writer's");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"store.json", "store.json.tmp"}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(IoErrorText, DisplayCarriesTheNumberAndReasonLeavesItOut) {
  const IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.reason(), "No such file or directory");
  EXPECT_EQ(IoError::other("failed to write whole buffer").reason(), "failed to write whole buffer");
}

}  // namespace
}  // namespace tf
