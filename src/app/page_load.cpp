#include "app/page_load.hpp"

#include <string>

#include "install_guard/banner.hpp"

namespace tallowfinch::app {

bool is_cockpit_page_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  if (host != "127.0.0.1" || port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value == 8901;
}

void on_page_load(const tf::shell::AppHandle& app, const tf::shell::PageLoad& load) {
  if (load.kind != tf::shell::PageLoadKind::finished) return;
  if (!is_cockpit_page_url(load.url)) return;
  // The duplicate-copy banner, unless dismissed or there are no other copies.
  if (auto script = install_guard::banner_script_to_inject()) app.eval(load.window, std::move(*script));
}

}  // namespace tallowfinch::app
