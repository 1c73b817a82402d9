/*
 * Reads and writes the run directory's lock record, which holds six fields. to_json builds
 * indented JSON by hand, and from_json reads it back through the strict record reader, using the
 * field table declared below. read turns every failure into none, so a caller that gets none finds
 * no leftover to stop. write swaps the new text in atomically through a temporary file beside the
 * target.
 */
#include "tarn_runtime_manager/lockfile.hpp"

#include "tf/atomic_file.hpp"
#include "tf/fd_io.hpp"
#include "tf/record.hpp"

// Each of the six members is marked required, and they appear in the same order that to_json
// writes them.
template <>
struct tf::json::RecordTraits<tarn_runtime_manager::RuntimeLockfile> {
  using R = tarn_runtime_manager::RuntimeLockfile;
  static constexpr std::string_view name = "RuntimeLockfile";
  static constexpr auto fields =
      std::make_tuple(required("pid", &R::pid), required("port", &R::port), required("binary_path", &R::binary_path),
                      required("app_version", &R::app_version), required("started_at", &R::started_at),
                      required("runtime_instance_id", &R::runtime_instance_id));
};

namespace tarn_runtime_manager {
namespace {

constexpr std::size_t kLockfileMaxBytes = 64 * 1024;

}  // namespace

std::string RuntimeLockfile::to_json() const {
  std::string out = "{\n  \"pid\": ";
  out += std::to_string(pid);
  out += ",\n  \"port\": ";
  out += std::to_string(port);
  out += ",\n  \"binary_path\": ";
  // String fields are appended as JSON string literals; pid and port go in as plain decimal
  // digits.
  tf::json::append_string_literal(out, binary_path);
  out += ",\n  \"app_version\": ";
  tf::json::append_string_literal(out, app_version);
  out += ",\n  \"started_at\": ";
  tf::json::append_string_literal(out, started_at);
  out += ",\n  \"runtime_instance_id\": ";
  tf::json::append_string_literal(out, runtime_instance_id);
  out += "\n}";
  return out;
}

tf::Result<RuntimeLockfile, tf::json::ReadError> RuntimeLockfile::from_json(std::string_view text) {
  return tf::json::read_record_from_text<RuntimeLockfile>(text);
}

std::optional<RuntimeLockfile> RuntimeLockfile::read(const std::filesystem::path& path) {
  // A lock file is a few hundred bytes; what is larger, or not a regular file, is no lock file.
  auto text = tf::read_whole_file(path, kLockfileMaxBytes);
  if (!text) return std::nullopt;
  auto record = from_json(*text);
  if (!record) return std::nullopt;  // the strict reader refuses text that is not UTF-8
  return std::move(record).value();
}

tf::Status<tf::IoError> RuntimeLockfile::write(const std::filesystem::path& path) const {
  std::filesystem::path temp = path;
  // replace_extension swaps ".lock" for ".lock.tmp", so "run/runtime.lock" gets the temporary
  // "run/runtime.lock.tmp" in the same folder.
  temp.replace_extension("lock.tmp");
  return tf::replace_file_atomically(path, to_json(), {.temp_path = temp});
}

}  // namespace tarn_runtime_manager
