#pragma once
// The duplicate-copy banner of the cockpit page: a page script with the notices inserted as a JSON
// literal. The rows are built with textContent only; folder names never become markup.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install_guard/duplicates.hpp"

namespace tallowfinch::install_guard {

// The script with the placeholder "__ITEMS__".
extern const std::string_view kBannerScript;

// The notices as a compact JSON array ("[]" when writing fails) with every "</" written "<\/".
std::string banner_items_json(const std::vector<DuplicateNotice>& notices);

// The script with the placeholder replaced by the items, by plain text replacement.
std::string banner_script(const std::vector<DuplicateNotice>& notices);

// The script to evaluate in the cockpit page now, or none: nothing when the notice was dismissed,
// or when there are no copies.
std::optional<std::string> banner_script_to_inject();

}  // namespace tallowfinch::install_guard
