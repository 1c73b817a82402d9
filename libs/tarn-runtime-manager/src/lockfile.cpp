#include "tarn_runtime_manager/lockfile.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "tf/atomic_file.hpp"
#include "tf/encoding.hpp"
#include "tf/record.hpp"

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

using tf::json::Value;

// Parses the text and reports the first key given twice in the top-level object, in text order.
struct StrictParse {
  Value value;
  std::optional<std::string> duplicate_key;
};

std::optional<StrictParse> parse_strict(std::string_view text, std::string& error) {
  if (!tf::json::nesting_within(text)) {
    error = std::string(tf::json::nesting_error_text);
    return std::nullopt;
  }
  StrictParse out;
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Value::parse_event_t::key:
        // Only the record's own keys matter; values of ignored keys may hold anything.
        if (open_objects.size() == 1 && !open_objects.back().insert(parsed.get<std::string>()).second &&
            !out.duplicate_key) {
          out.duplicate_key = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  out.value = Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (out.value.is_discarded()) {
    auto plain = tf::json::parse(text);  // for the parser's own description of the fault
    error = plain ? std::string("invalid JSON") : plain.error().message;
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string RuntimeLockfile::to_json() const {
  std::string out = "{\n  \"pid\": ";
  out += std::to_string(pid);
  out += ",\n  \"port\": ";
  out += std::to_string(port);
  out += ",\n  \"binary_path\": ";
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
  std::string parse_error;
  auto parsed = parse_strict(text, parse_error);
  if (!parsed) return tf::err(tf::json::ReadError{parse_error});
  if (parsed->duplicate_key && parsed->value.is_object()) {
    return tf::err(tf::json::duplicate_field(*parsed->duplicate_key));
  }
  return tf::json::read_record<RuntimeLockfile>(parsed->value);
}

std::optional<RuntimeLockfile> RuntimeLockfile::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !tf::is_valid_utf8(text)) return std::nullopt;
  auto record = from_json(text);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

tf::Status<tf::IoError> RuntimeLockfile::write(const std::filesystem::path& path) const {
  std::filesystem::path temp = path;
  temp.replace_extension("lock.tmp");
  return tf::replace_file_atomically(path, to_json(), {.temp_path = temp});
}

}  // namespace tarn_runtime_manager
