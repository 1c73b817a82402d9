/*
 * Records and checks the exact contents of a bundle folder, and copies a bundle with cp. A scan
 * walks the tree into a map from relative path to a line: a link with its target, a regular file
 * with its SHA-256 and permission bits, or "other". Writing renders that map one line per path.
 * Verifying parses the manifest back into the same shape and compares it with a fresh scan, so
 * both sides must agree on the line format. The manifest itself is left out of every scan.
 */
#include "tf/platform/bundle_copy.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <vector>

#include "tf/atomic_file.hpp"
#include "tf/encoding.hpp"
#include "tf/fd_io.hpp"
#include "tf/io_error.hpp"
#include "tf/platform/process.hpp"
#include "tf/sha256.hpp"

namespace fs = std::filesystem;

namespace tf::platform {
namespace {

// A line per file of the bundle.
constexpr std::size_t kBundleManifestMaxBytes = 16u << 20;

Result<std::string, std::string> file_sha256_hex(const fs::path& path) {
  // Streamed (a member binary is large), opened as the bounded reader opens: never a FIFO or a device.
  auto fd = tf::open_regular_file(path);
  if (!fd) return err(fd.error().display());
  // The digest grows in 64 KiB reads; a read interrupted by a signal is retried, and any other
  // read error ends the hash.
  Sha256 digest;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(IoError::last().display());
    if (n == 0) break;
    digest.update(as_bytes(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
  return digest.finish_hex();
}

// Keeps the permission, set-id and sticky bits only, so a mode of 0100644 reads as "644"; four
// octal digits and the terminator fit the buffer.
std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", mode & 07777);
  return text;
}

// relative path -> the rest of its line ("file\t...\t..." or "link\t...")
using Entries = std::map<std::string, std::string>;

Result<Entries, std::string> scan_tree(const fs::path& bundle) {
  Entries entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec);
  if (ec) return err(bundle.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return err(ec.message());
    const fs::path path = it->path();
    const std::string rel = path.lexically_relative(bundle).generic_string();
    if (rel == kBundleManifestPath) continue;
    struct stat st {};
    // lstat, not stat, so a symbolic link is recorded as itself rather than as what it points to.
    if (::lstat(path.c_str(), &st) != 0) return err(rel + ": cannot be examined");
    // Folders carry no line, so an empty folder goes unnoticed.
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      entries[rel] = "link\t" + fs::read_symlink(path, ec).string();
      if (ec) return err(rel + ": cannot be examined");
    } else if (S_ISREG(st.st_mode)) {
      auto digest = file_sha256_hex(path);
      if (!digest) return err(rel + ": " + digest.error());
      entries[rel] = "file\t" + *digest + "\t" + octal(st.st_mode);
    } else {
      entries[rel] = "other";
    }
  }
  return entries;
}

std::string describe_mismatch(const std::string& expected, const std::string& actual) {
  // When both are file lines, the 64 hex digits after "file\t" decide: "file\t<d>\t644" against
  // "file\t<d>\t755" has equal digests and so differs only in the mode.
  if (expected.rfind("file\t", 0) == 0 && actual.rfind("file\t", 0) == 0) {
    const auto digest = [](const std::string& s) { return s.substr(5, 64); };
    return digest(expected) != digest(actual) ? "contents modified" : "permissions changed";
  }
  if (expected.rfind("link\t", 0) == 0 && actual.rfind("link\t", 0) == 0) return "link target changed";
  return "kind changed";
}

}  // namespace

Result<std::string, std::string> bundle_manifest_text(const fs::path& bundle) {
  if (sodium_init() < 0) return err(std::string("no hash function"));
  auto entries = scan_tree(bundle);
  if (!entries) return err(std::move(entries).error());
  std::string text;
  for (const auto& [rel, rest] : *entries) {
    // Fails on the first other entry in path order, so a written manifest never lists a FIFO,
    // socket or device.
    if (rest == "other") return err(rel + ": not a file or link");
    const auto tab = rest.find('\t');
    // The path goes last, after the last tab, which is where verification splits it off; a file's
    // line reads kind, digest, mode, path.
    text += rest.substr(0, tab) + "\t" + rest.substr(tab + 1) + "\t" + rel + "\n";
  }
  return text;
}

Status<std::string> write_bundle_manifest(const fs::path& bundle) {
  auto text = bundle_manifest_text(bundle);
  if (!text) return err(std::move(text).error());
  auto written = tf::replace_file_atomically(bundle / kBundleManifestPath, *text, {.temp_path = {}, .mode = 0644});
  if (!written) return err(written.error().display());
  return Unit{};
}

std::optional<std::string> verify_bundle_manifest(const fs::path& bundle) {
  if (sodium_init() < 0) return "no hash function";
  const fs::path manifest_path = bundle / kBundleManifestPath;
  auto manifest = tf::read_whole_file(manifest_path, kBundleManifestMaxBytes);
  if (!manifest && manifest.error().code == ENOENT) return bundle.string() + ": the bundle carries no manifest";
  // There but not to be read (a FIFO, too large, no permission): the read's own error.
  if (!manifest) return manifest_path.string() + ": " + manifest.error().display();
  Entries expected;
  std::istringstream in(*manifest);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Split at the last tab: what comes before it must equal the scan's line for that path
    // exactly, mode included.
    const auto last_tab = line.rfind('\t');
    if (last_tab == std::string::npos) return std::string(kBundleManifestPath) + ": malformed";
    expected[line.substr(last_tab + 1)] = line.substr(0, last_tab);
  }
  auto actual = scan_tree(bundle);
  if (!actual) return actual.error();
  // Every listed path must be present with the same line; the first difference in path order is
  // the answer.
  for (const auto& [rel, want] : expected) {
    const auto found = actual->find(rel);
    if (found == actual->end()) return rel + ": missing";
    if (found->second != want) return rel + ": " + describe_mismatch(want, found->second);
  }
  // Then the reverse: a path the scan finds that the manifest lacks, such as an added file or a
  // FIFO, fails.
  for (const auto& [rel, have] : *actual) {
    if (!expected.count(rel)) return rel + ": not in the manifest";
  }
  return std::nullopt;
}

Status<std::string> copy_bundle_tree(const fs::path& source, const fs::path& destination) {
  SpawnOptions options;
  options.program = "/bin/cp";
  // "--" keeps a path starting with a dash from being taken as an option; -a copies recursively
  // and keeps links and modes.
  options.args = {"-a", "--", source.string(), destination.string()};
  options.stdin_mode = Stdio::null;
  // Spawned and waited for on this thread: the copy gets SIGTERM if the application ends under it.
  options.end_with_parent = true;
  auto child = spawn(options);
  if (!child) return err(child.error().display());
  auto status = child->wait();
  if (!status) return err(status.error().display());
  if (status->success()) return Unit{};
  if (status->signaled()) return err("cp exited with signal: " + std::to_string(status->signal()));
  return err("cp exited with exit status: " + std::to_string(status->code()));
}

}  // namespace tf::platform
