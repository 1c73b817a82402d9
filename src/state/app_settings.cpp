/*
 * Thin wrappers that write and read AppSettings through the tf::json record functions, which
 * follow the field list in its RecordTraits.
 */
#include "state/app_settings.hpp"

namespace tallowfinch::state {

// Breaks the build when the number of fields found in AppSettings stops matching
// kAppSettingsFieldCount, which is 17.
static_assert(tf::json::detail::field_count<AppSettings>() == kAppSettingsFieldCount);

AppSettings fresh_app_settings() { return AppSettings{}; }

tf::Result<tf::json::Value, std::string> app_settings_to_value(const AppSettings& settings) {
  return tf::json::to_json_value(settings);
}

std::string write_app_settings_json(AppSettings settings) { return tf::json::to_json_text(settings); }

tf::json::ReadResult<AppSettings> app_settings_from_value(tf::json::Value value) {
  return tf::json::read_record<AppSettings>(value);
}

// Applies the same read_record as the by-value reader, but reads from a borrowed value without
// taking it over.
tf::json::ReadResult<AppSettings> app_settings_from_value_ref(const tf::json::Value& value) {
  return tf::json::read_record<AppSettings>(value);
}

std::size_t app_settings_field_index(std::string_view key) { return tf::json::field_index<AppSettings>(key); }

}  // namespace tallowfinch::state
