#pragma once
// Registers a stand-in web browser for this process and its children: a desktop entry in a
// fresh XDG_DATA_HOME that is the default handler of http and https, running the given command
// with the URL as its last argument. Call before anything asks GIO for a handler.

#include <string>
#include <vector>

namespace tf_fakes {

struct FakeBrowserHome {
  std::string dir;  // holds XDG_DATA_HOME and XDG_CONFIG_HOME
};

// argv: the program (absolute path) and its leading arguments; the URL follows them.
FakeBrowserHome install_fake_browser(const std::vector<std::string>& argv);
void remove_fake_browser(const FakeBrowserHome& home);

}  // namespace tf_fakes
