// The settings record from a store file: the store's text with the nesting limit, then the record
// in either form (object or array) from the value taken and from a borrowed one. Both readers
// agree, and an accepted record reads back the same from its own value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/app_settings.hpp"
#include "tf/json.hpp"

namespace {

void read_record(const tf::json::Value& value) {
  using namespace tallowfinch::state;
  auto borrowed = app_settings_from_value_ref(value);
  auto taken = app_settings_from_value(value);
  if (borrowed.ok() != taken.ok()) std::abort();
  if (!taken) {
    if (taken.error().message != borrowed.error().message) std::abort();
    return;
  }
  if (!(*taken == *borrowed)) std::abort();
  auto written = app_settings_to_value(*taken);
  if (!written) std::abort();
  auto again = app_settings_from_value(tf::json::parse(tf::json::to_text(*written)).value());
  if (!again || !(*again == *taken)) std::abort();
  (void)write_app_settings_json(*taken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = tf::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  read_record(*parsed);
  // As the store holds it: under its key.
  if (auto it = parsed->find("settings"); parsed->is_object() && it != parsed->end()) read_record(*it);
  return 0;
}
