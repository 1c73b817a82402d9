#pragma once
// The page-load hook: offers the duplicate-copy banner to the cockpit page after each load.

#include <string_view>

#include "tf/shell/app.hpp"

namespace tallowfinch::app {

// True when the URL's host is exactly "127.0.0.1" and its port is given explicitly as 8901; the
// scheme and the path are not examined.
bool is_cockpit_page_url(std::string_view url);

// Acts only on a finished load of a cockpit page URL.
void on_page_load(const tf::shell::Handle& app, const tf::shell::PageLoad& load);

}  // namespace tallowfinch::app
