// The model runtime's arguments, working folder and private environment.
#include <gtest/gtest.h>

#include "tarn_runtime_manager/runtime_manager.hpp"

namespace tarn_runtime_manager {
namespace {

// The choice does not rest on the file name alone. Only the ollama inside an app bundle's
// ollama-runtime folder gets "serve" plus that folder as working directory. A bare "ollama" gets
// "serve" with no folder. Any other path, even one named ollama, gets the port as its single
// argument.
TEST(RuntimeRules, ArgumentsAndWorkingFolder) {
  struct Case {
    const char* executable;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_dir;
  } cases[] = {
      {"/A/tallowFinch.app/Contents/Resources/ollama-runtime/ollama",
       {"serve"},
       "/A/tallowFinch.app/Contents/Resources/ollama-runtime"},
      {"/tmp/build/fake_ollama", {"54321"}, std::nullopt},
      {"/tmp/fake_ollama_dir/ollama", {"54321"}, std::nullopt},
      {"ollama", {"serve"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_process_args(c.executable, 54321), c.args) << c.executable;
    EXPECT_EQ(runtime_working_dir(c.executable), c.working_dir) << c.executable;
  }
}

// The environment has exactly two entries in a fixed order: the host on loopback at the given
// port, then the models folder with its spaces kept.
TEST(RuntimeRules, PrivateEnvironment) {
  auto env = runtime_private_env(11500, "/home/u/Library/Application Support/tallowFinch/models");
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"OLLAMA_HOST", "127.0.0.1:11500"}));
  EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"OLLAMA_MODELS",
                                                         "/home/u/Library/Application Support/tallowFinch/models"}));
  // A byte that is not valid UTF-8 (0xFF) in the models path comes out as the UTF-8 encoding of
  // the replacement character U+FFFD.
  EXPECT_EQ(runtime_private_env(1, std::string("/m/\xff"))[1].second, "/m/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarn_runtime_manager
