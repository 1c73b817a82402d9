#include "app/errors.hpp"

namespace tallowfinch::app {

// Returns a fixed sentence for the unregistered plug-in; every other kind shows its stored detail
// as given.
std::string AppError::display() const {
  switch (kind_) {
    case Kind::autostart_unregistered: return "the start-at-login plug-in is not registered";
    case Kind::autostart_failed:
    case Kind::settings_not_saved:
    case Kind::report_not_written: return detail_;
  }
  return detail_;
}

}  // namespace tallowfinch::app
