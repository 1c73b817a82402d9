// The readers of the host tools' output, on fixture texts.
#include <gtest/gtest.h>

#include <cmath>

#include "nightweave_core/model_manager/tool_output.hpp"

namespace nightweave_core::model_manager::probe {
namespace {

// parse_decimal_f64 must read the whole word as a decimal number. It allows one optional sign,
// digits on either side of the point, and an exponent only when that exponent has digits. Hex,
// trailing text, infinity and NaN words, and overflow such as 1e400 give nullopt.
TEST(DecimalNumber, AcceptsDecimalFormsAndRefusesTheRest) {
  struct Case {
    const char* word;
    std::optional<double> expected;
  } cases[] = {
      {"24564", 24564.0},
      {"-1.5", -1.5},
      {"+2e3", 2000.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"[N/A]", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"12 GB", std::nullopt},
      // not finite: never allowed into a record
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_f64(c.word), c.expected) << c.word;
}

// Both helpers treat Unicode white space as separators, not only ASCII; the byte runs here are the
// UTF-8 no-break, ideographic and em spaces.
TEST(WhiteSpace, TrimsAndSplitsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t 8 GB\r\n"), "8 GB");
  EXPECT_EQ(trim_white_space("\xC2\xA0"
                             "16\xE3\x80\x80"),
            "16");  // no-break space, ideographic space
  // The em space between 100 and 50 splits them, giving three words: /dev/sda1, 100 and 50.
  auto words = split_white_space(
      "  /dev/sda1\t 100\xE2\x80\x83"
      "50  ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2], "50");
  // split_lines accepts CRLF and LF and keeps the empty line between two breaks (a, b, empty, c).
  // It adds no empty line after a final break and returns nothing for empty input.
  EXPECT_EQ(split_lines("a\r\nb\n\nc").size(), 4u);
  EXPECT_EQ(split_lines("a\n").size(), 1u);
  EXPECT_TRUE(split_lines("").empty());
}

// A line splits at its first comma into name and MiB figure, and both are trimmed. Fields after
// the second are ignored, and the figure is divided by 1024: 24564 / 1024 = 23.98828125, and 16384
// gives 16.0. An empty name and a negative figure pass through. An unreadable or non-finite
// figure, or a missing comma, gives nullopt.
TEST(NvidiaSmi, ReadsOneLine) {
  struct Case {
    const char* line;
    std::optional<GpuDevice> expected;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090, 24564", GpuDevice{"NVIDIA GeForce RTX 4090", 23.98828125}},
      {"  Tesla V100-SXM2-16GB ,  16384 , extra", GpuDevice{"Tesla V100-SXM2-16GB", 16.0}},
      {", 8192", GpuDevice{"", 8.0}},
      {"Odd, -512", GpuDevice{"Odd", -0.5}},  // no clamp
      {"Tesla T4, [N/A]", std::nullopt},
      {"Tesla T4, nan", std::nullopt},
      {"Tesla T4, inf", std::nullopt},
      {"no comma at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nvidia_smi_line(c.line), c.expected) << c.line;
}

// The output is read line by line in order, and the blank line and the [N/A] line are skipped.
// 81920 MiB gives 80.0. The byte 0xFF is replaced by U+FFFD (EF BF BD), so the name stays valid
// UTF-8.
TEST(NvidiaSmi, ReadsEveryLineInOrderSkippingTheUnreadable) {
  auto gpus = parse_nvidia_smi_output(
      "NVIDIA A100, 81920\r\nTesla T4, [N/A]\n\nNVIDIA RTX \xFF"
      "A6000, 49140\n");
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0], (GpuDevice{"NVIDIA A100", 80.0}));
  EXPECT_EQ(gpus[1].name,
            "NVIDIA RTX \xEF\xBF\xBD"
            "A6000");  // invalid byte replaced
  // A message with no comma yields no device, so the list is empty.
  EXPECT_TRUE(parse_nvidia_smi_output("No devices were found\n").empty());
}

// Only the SPDisplaysDataType array is read, and each element gives one device. The name is _name
// when that is a string, else the text Apple GPU. The memory comes from spdisplays_vram when that
// key exists, else from sppci_vram, taking the leading number of the string as it stands, so 1536
// MB gives 1536.0. A non-string, empty, negative, NaN or overflowing value gives 0.0, without
// falling back to sppci_vram. Any other shape, including invalid JSON, gives an empty list.
TEST(SystemProfiler, ReadsTheDisplayList) {
  struct Case {
    const char* json;
    std::vector<GpuDevice> expected;
  } cases[] = {
      {R"({"SPDisplaysDataType":[{"_name":"Apple M2"}]})", {{"Apple M2", 0.0}}},
      {R"({"SPDisplaysDataType":[{"spdisplays_vram":"1536 MB"}]})", {{"Apple GPU", 1536.0}}},
      {R"({"SPDisplaysDataType":[{"_name":"AMD","sppci_vram":"4 GB"}]})", {{"AMD", 4.0}}},
      {R"({"SPDisplaysDataType":[{"_name":"X","spdisplays_vram":8,"sppci_vram":"4 GB"}]})", {{"X", 0.0}}},
      {R"({"SPDisplaysDataType":[{"_name":"","spdisplays_vram":""}]})", {{"", 0.0}}},
      {R"({"SPDisplaysDataType":[{"_name":7,"spdisplays_vram":"-3 GB"}]})", {{"Apple GPU", 0.0}}},
      {R"({"SPDisplaysDataType":[{"_name":"N","spdisplays_vram":"NaN GB"}]})", {{"N", 0.0}}},
      {R"({"SPDisplaysDataType":[{"_name":"N","spdisplays_vram":"1e999 GB"}]})", {{"N", 0.0}}},
      {R"({"SPDisplaysDataType":[{"_name":"A"},{"_name":"B","sppci_vram":"2"}, 5]})",
       {{"A", 0.0}, {"B", 2.0}, {"Apple GPU", 0.0}}},
      {R"({"SPDisplaysDataType":[]})", {}},
      {R"({"SPDisplaysDataType":{}})", {}},
      {R"({"other":[]})", {}},
      {R"([1,2])", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_system_profiler_displays(c.json), c.expected) << c.json;
}

// The output must be a whole byte count, read as an unsigned 64-bit integer after trimming and an
// optional plus sign, then divided by 2^30: 17179869184 gives 16.0. One past the 64-bit maximum, a
// minus sign, a unit, a fraction or bytes that are not UTF-8 give nullopt.
TEST(Sysctl, ReadsTheMemorySize) {
  struct Case {
    std::string output;
    std::optional<double> expected;
  } cases[] = {
      {"17179869184\n", 16.0},
      {"  +8589934592 ", 8.0},
      {"18446744073709551615", 18446744073709551615.0 / 1073741824.0},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"16 GB", std::nullopt},
      {"1.5", std::nullopt},
      {std::string("17179869184\xFF"), std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sysctl_memsize(c.output), c.expected) << c.output;
}

// Only the second line counts. Its fourth word is the available size in 1K blocks, divided by 1024
// * 1024: 104857600 gives 100.0 and 1048576 gives 1.0. No second line gives nullopt, but a second
// line with too few words or an unreadable or non-finite figure gives 0.0.
TEST(Df, ReadsTheAvailableBlocksOfTheSecondLine) {
  const char* header = "Filesystem 1K-blocks Used Available Use% Mounted on\n";
  struct Case {
    std::string output;
    std::optional<double> expected;
  } cases[] = {
      {std::string(header) + "/dev/sda1 209715200 104857600 104857600 50% /\n", 100.0},
      {std::string(header) + "overlay\t1\t2\t1048576\t1%\t/\r\n", 1.0},
      {header, std::nullopt},  // only the header: the caller's 32.0
      {"", std::nullopt},
      {std::string(header) + "/dev/sda1 1 2\n", 0.0},  // three words
      {std::string(header) + "/dev/sda1 1 2 lots 9% /\n", 0.0},
      {std::string(header) + "/dev/sda1 1 2 nan 9% /\n", 0.0},
      {std::string(header) + "\n", 0.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_df_free_gb(c.output), c.expected) << c.output;
}

// Words match regardless of case, as GEFORCE and radeon show. Any name with an nvidia_cuda word
// makes the class nvidia_cuda even when an amd name comes first. Otherwise an AMD or Radeon name
// gives amd, and every other name in the table falls to apple_metal.
TEST(GpuClassFromNames, NvidiaWordsBeforeAmdWordsElseApple) {
  struct Case {
    std::vector<const char*> names;
    GpuClass expected;
  } cases[] = {
      {{"Apple M2"}, GpuClass::apple_metal},
      {{"Intel Iris Plus Graphics"}, GpuClass::apple_metal},
      {{"AMD Radeon Pro 5500M"}, GpuClass::amd},
      {{"AMD Radeon Pro 5500M", "NVIDIA GeForce GT 750M"}, GpuClass::nvidia_cuda},
      {{"Quadro P4000"}, GpuClass::apple_metal},
      {{"Tesla T4"}, GpuClass::apple_metal},
      {{"GEFORCE gtx"}, GpuClass::nvidia_cuda},
      {{"Some RTX card"}, GpuClass::nvidia_cuda},
      {{"radeon"}, GpuClass::amd},
      {{"NVIDIA GPU [10de:2684]"}, GpuClass::nvidia_cuda},
      {{"AMD Radeon GPU [1002:73bf]"}, GpuClass::amd},
  };
  for (const auto& c : cases) {
    std::vector<GpuDevice> gpus;
    // Every device gets 0.0 memory, so only the names decide the class.
    for (const char* n : c.names) gpus.push_back({n, 0.0});
    EXPECT_EQ(gpu_class_for(gpus), c.expected) << c.names.front();
  }
}

}  // namespace
}  // namespace nightweave_core::model_manager::probe
