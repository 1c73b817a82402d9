#include "app/page_load.hpp"

#include <string>

#include "install_guard/banner.hpp"
#include "tf/url.hpp"

namespace tallowfinch::app {

bool is_cockpit_page_url(std::string_view url) {
  const auto parsed = tf::parse_url(url);
  return parsed && parsed->host == "127.0.0.1" && parsed->port == 8901u;
}

void on_page_load(const tf::shell::Handle& app, const tf::shell::PageLoad& load) {
  if (load.kind != tf::shell::PageLoadKind::finished) return;
  if (!is_cockpit_page_url(load.url)) return;
  // The duplicate-copy banner, unless dismissed or there are no other copies.
  if (auto script = install_guard::banner_script_to_inject()) app.eval(load.window, std::move(*script));
}

}  // namespace tallowfinch::app
