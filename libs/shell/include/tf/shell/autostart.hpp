#pragma once
// The start-at-login plug-in: an XDG autostart entry "$XDG_CONFIG_HOME/autostart/<name>.desktop"
// (or ~/.config/autostart) that starts this executable with the registered launch arguments.

#include <optional>
#include <string>
#include <vector>

#include "tf/result.hpp"

namespace tf::shell {

struct AutostartOptions {
  std::optional<std::string> directory;   // overrides the autostart folder (tests)
  std::optional<std::string> executable;  // overrides /proc/self/exe (tests)
};

class Autostart {
 public:
  Autostart(std::string app_name, std::vector<std::string> launch_args, AutostartOptions options);
  Status<std::string> enable() const;
  Status<std::string> disable() const;
  Result<bool, std::string> is_enabled() const;
  // The entry's path.
  std::string entry_path() const;
  // The text of the desktop entry for an executable path.
  std::string entry_text(const std::string& executable) const;

 private:
  std::string app_name_;
  std::vector<std::string> launch_args_;
  AutostartOptions options_;
};

}  // namespace tf::shell
