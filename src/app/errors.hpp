#pragma once
// The application's own commands' failures, each with its fixed text: start at login and the saved
// report (the page shows the text). A detail is what a lower layer said (the start-at-login
// plug-in, the settings store, the system), as it was given.

#include <string>

#include "state/errors.hpp"
#include "tf/kinded_error.hpp"

namespace tallowfinch::app {

enum class AppErrorKind {
  autostart_unregistered,  // "the start-at-login plug-in is not registered"
  autostart_failed,        // the start-at-login plug-in's text, as it was given
  settings_not_saved,      // the settings store's text, as it was given
  report_not_written,      // the system's text for the report's write ("... (os error N)")
};

class AppError : public tf::KindedError<AppErrorKind> {
 public:
  using KindedError::KindedError;
  // A settings store failure: settings_not_saved with the store's text.
  explicit AppError(const state::StoreError& store) : KindedError(Kind::settings_not_saved, store.display()) {}

  std::string display() const;
};

}  // namespace tallowfinch::app
