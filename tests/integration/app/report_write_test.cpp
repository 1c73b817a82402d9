// The report replaces the file the user chose whole: on a file system that fills, a write that
// fails is answered with the system's text and leaves the old file byte for byte and nothing beside
// it; through a link, the file it leads to, the link kept. A write that fits replaces the file, which
// keeps its mode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "app/commands.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/mounts.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tallowfinch::app {
namespace {

namespace fs = std::filesystem;
using tf::testing::read_file;
using tf::testing::TempDir;

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string text_of(std::size_t size, char first) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(first + i % 23);
  return text;
}

TEST(ReportWrite, AFullDiskLeavesTheOldReportWhole) {
  for (const bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "through a link" : "the file itself");
    TempDir disk_folder("tf-report-disk");
    TempDir links("tf-report-links");
    const tf::testing::Mount disk = tf::testing::Mount::tmpfs(disk_folder.path(), "size=64k,mode=0755");
    const fs::path report = disk_folder.path() / "report.md";
    const std::string old_report = text_of(34'516, 'a');
    tf::testing::write_file(report, old_report);
    ASSERT_EQ(::chmod(report.c_str(), 0640), 0);
    const fs::path chosen = through_link ? links.path() / "report.md" : report;
    if (through_link) fs::create_symlink(report, chosen);
    const std::set<std::string> disk_before = entries(disk_folder.path());
    const std::set<std::string> links_before = entries(links.path());

    // 1 MiB on 64 KiB, of which the old report holds more than half.
    const auto failed = save_report_markdown_impl(chosen, text_of(1 << 20, 'A'));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "No space left on device (os error 28)");
    const std::string left = read_file(report);
    EXPECT_TRUE(left == old_report) << "the old report, byte for byte: " << left.size() << " bytes, starting "
                                    << left.substr(0, 16);
    EXPECT_EQ(entries(disk_folder.path()), disk_before) << "no temporary file left";
    EXPECT_EQ(entries(links.path()), links_before);
    EXPECT_EQ(fs::is_symlink(chosen), through_link);

    // A report that fits takes the old one's place, with its mode; a link still leads there.
    const auto saved = save_report_markdown_impl(chosen, "# new\n");
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_EQ(**saved, chosen.string());
    EXPECT_EQ(read_file(report), "# new\n");
    EXPECT_EQ(fs::status(report).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(entries(disk_folder.path()), disk_before);
    EXPECT_EQ(entries(links.path()), links_before);
    if (through_link) {
      EXPECT_TRUE(fs::is_symlink(chosen));
      EXPECT_EQ(fs::read_symlink(chosen), report);
    }
  }
}

}  // namespace
}  // namespace tallowfinch::app
