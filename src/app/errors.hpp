#pragma once
// The application's own commands' failures, each with its fixed text: start at login and the saved
// report (the page shows the text). A detail is what a lower layer said (the start-at-login
// plug-in, the settings store, the system), as it was given.

#include <string>
#include <utility>

#include "state/errors.hpp"

namespace tallowfinch::app {

class AppError {
 public:
  enum class Kind {
    autostart_unregistered,  // "the start-at-login plug-in is not registered"
    autostart_failed,        // the start-at-login plug-in's text, as it was given
    settings_not_saved,      // the settings store's text, as it was given
    report_not_written,      // the system's text for the report's write ("... (os error N)")
  };

  explicit AppError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  // A settings store failure: settings_not_saved with the store's text.
  explicit AppError(const state::StoreError& store) : AppError(Kind::settings_not_saved, store.display()) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string display() const;

  bool operator==(const AppError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace tallowfinch::app
