// Must not link: the lowest folder of src/ calls a function of the application, declared here by
// hand so that no include path is crossed.
#include <string_view>

namespace tallowfinch::app {
bool is_cockpit_page_url(std::string_view url);
}

bool layers_linked_upward() { return tallowfinch::app::is_cockpit_page_url("http://127.0.0.1:8901/"); }
