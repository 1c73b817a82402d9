/*
 * Reads the mount table from /proc/self/mountinfo, finds which mount holds a path, and finds the
 * file behind a loop device. Each line is split on spaces. The fields are then located around the
 * lone "-" separator, and escaped characters are turned back into bytes. Lookups compare mount
 * points component by component.
 */
#include "tf/platform/mounts.hpp"

#include <sstream>

#include "tf/fd_io.hpp"

namespace tf::platform {
namespace {

std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
    // A backslash and three octal digits become one byte: "\040" gives 0*64 + 4*8 + 0 = 32, a
    // space. A backslash without three digits after it stays as it is.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      out.push_back(
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    // Runs of spaces count as one separator, and leading or trailing spaces give no empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Whether `prefix` is a leading run of the components of `path`.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q) {
    if (q->empty()) continue;  // a trailing separator
    // Whole components compare, so "/mnt/data" leads "/mnt/data/x" but not "/mnt/database".
    if (p == path.end() || *p != *q) return false;
    ++p;
  }
  return true;
}

std::size_t component_count(const std::filesystem::path& path) {
  std::size_t n = 0;
  for (const auto& part : path) {
    if (!part.empty()) ++n;
  }
  return n;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // id parent major:minor root mount-point options [optional fields...] - type source super-options
    const auto fields = split_blanks(line);
    std::size_t dash = 0;
    // The optional fields start at index 6, so the search starts there and 0 can stand for no
    // separator.
    for (std::size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        dash = i;
        break;
      }
    }
    // A line without the separator, or without both type and source after it, is skipped.
    if (dash == 0 || dash + 2 >= fields.size()) continue;
    MountEntry entry;
    entry.root = unescape(fields[3]);
    entry.mount_point = unescape(fields[4]);
    entry.fs_type = unescape(fields[dash + 1]);
    entry.source = unescape(fields[dash + 2]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::string read_mountinfo() {
  // Thousands of mounts fit; a table beyond the bound reads as none.
  return tf::read_whole_file("/proc/self/mountinfo", 16u << 20, tf::Links::follow).value_or(std::string());
}

std::optional<MountEntry> mount_containing(const std::vector<MountEntry>& mounts, const std::filesystem::path& path) {
  std::optional<MountEntry> best;
  std::size_t best_depth = 0;
  for (const auto& entry : mounts) {
    if (!starts_with_components(path, entry.mount_point)) continue;
    const std::size_t depth = component_count(entry.mount_point);
    // The deepest mount point wins, with "/" at depth 1 and "/home" at 2; on a tie the entry
    // listed later replaces the earlier one.
    if (!best || depth >= best_depth) {
      best = entry;
      best_depth = depth;
    }
  }
  return best;
}

bool is_loop_device(std::string_view source) {
  constexpr std::string_view prefix = "/dev/loop";
  // Only "/dev/loop" followed by one or more digits qualifies; "/dev/loop" alone and
  // "/dev/loop-control" do not.
  if (source.size() <= prefix.size() || source.substr(0, prefix.size()) != prefix) return false;
  for (char c : source.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::filesystem::path> loop_backing_file(std::string_view device) {
  if (!is_loop_device(device)) return std::nullopt;
  const std::string name(device.substr(5));  // "loopN"
  auto text = tf::read_whole_file("/sys/block/" + name + "/loop/backing_file", 64 * 1024, tf::Links::follow);
  if (!text) return std::nullopt;
  // Only the first line is the path; a file with no newline is taken whole, and an empty result
  // means no backing file.
  const std::string line = text->substr(0, text->find('\n'));
  if (line.empty()) return std::nullopt;
  return std::filesystem::path(line);
}

}  // namespace tf::platform
