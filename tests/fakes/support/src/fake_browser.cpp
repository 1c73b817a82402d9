/*
 * Installs a fake default web browser for tests: a desktop entry that runs the given command,
 * registered as the http and https handler inside a fresh temporary folder. The XDG variables are
 * then pointed at that folder, so URL lookups in this process and its children find the entry.
 * remove_fake_browser deletes the folder but leaves the environment as set.
 */
#include "tf_fakes/fake_browser.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tf/testing/temp_dir.hpp"

namespace tf_fakes {
namespace {

// Quoting of the desktop entry's Exec key: every argument in double quotes, with the characters
// that are special inside them escaped.
std::string exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // Two backslashes are written because the key's string value is unescaped once before the Exec
    // quoting rule, which leaves one; for example, a"b becomes "a\\"b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
    // A lone % would start a field code, so it is doubled.
    if (c == '%') {
      out += "%%";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

FakeBrowserHome install_fake_browser(const std::vector<std::string>& argv) {
  FakeBrowserHome home{tf::testing::make_temp_dir("tf-browser").string()};
  const std::string data = home.dir + "/data", config = home.dir + "/config";
  std::filesystem::create_directories(data + "/applications");
  std::filesystem::create_directories(config);
  std::string exec;
  // Each quoted argument is followed by a space, so %u is appended as a separate last argument
  // that receives the URL.
  for (const auto& a : argv) exec += exec_quote(a) + " ";
  {
    // The inner scope closes the stream, so the entry is written out before the lookup settings
    // that name it.
    std::ofstream entry(data + "/applications/tf-fake-browser.desktop");
    entry << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << exec << "%u\n"
          << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  }
  const std::string defaults =
      "[Default Applications]\nx-scheme-handler/http=tf-fake-browser.desktop\n"
      "x-scheme-handler/https=tf-fake-browser.desktop\n";
  std::ofstream(data + "/applications/mimeapps.list") << defaults;
  std::ofstream(config + "/mimeapps.list") << defaults;
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // /usr/share stays after the fake folder, so system data is still found.
  setenv("XDG_DATA_DIRS", (data + ":/usr/share").c_str(), 1);
  // No desktop-specific lists, no portal.
  unsetenv("XDG_CURRENT_DESKTOP");
  setenv("GIO_USE_PORTALS", "0", 1);
  return home;
}

void remove_fake_browser(const FakeBrowserHome& home) { tf::testing::remove_temp_dir(home.dir); }

}  // namespace tf_fakes
