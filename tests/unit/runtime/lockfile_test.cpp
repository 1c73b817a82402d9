// "runtime.lock": the exact text and the strict reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tarn_runtime_manager/lockfile.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"

namespace tarn_runtime_manager {
namespace {

// All six members are set through designated initializers in declaration order.
RuntimeLockfile sample() {
  return {.pid = 4711,
          .port = 9000,
          .binary_path = "/Applications/tallowFinch.app/Contents/Resources/tf-engine/tf-engine",
          .app_version = "0.1.0",
          .started_at = "2026-12-11T03:15:21.123Z",
          .runtime_instance_id = "0b6f3a52-1c9e-4c1a-9a55-3f0d2f1e8b7c"};
}

// The text form keeps declaration order rather than sorting keys, uses two-space indentation with
// one member per line, and has no trailing newline.
TEST(RuntimeLockfileText, ByteForByte) {
  EXPECT_EQ(sample().to_json(),
            "{\n"
            "  \"pid\": 4711,\n"
            "  \"port\": 9000,\n"
            "  \"binary_path\": \"/Applications/tallowFinch.app/Contents/Resources/tf-engine/tf-engine\",\n"
            "  \"app_version\": \"0.1.0\",\n"
            "  \"started_at\": \"2026-12-11T03:15:21.123Z\",\n"
            "  \"runtime_instance_id\": \"0b6f3a52-1c9e-4c1a-9a55-3f0d2f1e8b7c\"\n"
            "}");
}

// The largest u32 pid and u16 port, plus a path containing a quote, a backslash and a newline,
// must escape on write and parse back to an equal value.
TEST(RuntimeLockfileText, EscapesAndExtremesRoundTrip) {
  RuntimeLockfile r = sample();
  r.pid = 4294967295u;
  r.port = 65535;
  r.binary_path = "/tmp/a \"quoted\"\\path\n";
  std::string text = r.to_json();
  EXPECT_NE(text.find(R"("binary_path": "/tmp/a \"quoted\"\\path\n")"), std::string::npos) << text;
  auto back = RuntimeLockfile::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, r);
}

// The reader accepts an object with all six named keys, or a six-element array in declaration
// order. Unknown keys are skipped, even when they hold their own duplicates, while a repeated
// known key is an error. Numbers must be integers in the field's unsigned range, and strings must
// be strings. Each failure gives the exact message listed.
TEST(RuntimeLockfileRead, StrictTable) {
  const std::string ok_tail = R"("binary_path":"/b","app_version":"0.1.0","started_at":"t","runtime_instance_id":"i")";
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the error text
  } cases[] = {
      {"{\"pid\":1,\"port\":2," + ok_tail + "}", "ok"},
      {"{\"extra\":{\"pid\":1,\"pid\":2},\"pid\":1,\"port\":2," + ok_tail + "}", "ok"},  // unknown keys ignored
      {R"([1,2,"/b","0.1.0","t","i"])", "ok"},                                           // array form
      {R"([1,2,"/b","0.1.0","t"])", "invalid length 5, expected struct RuntimeLockfile with 6 elements"},
      {R"([1,2,"/b","0.1.0","t","i",7])", "trailing characters"},
      {R"(["1",2,"/b","0.1.0","t","i"])", "invalid type: string \"1\", expected u32"},
      {"{\"pid\":1,\"pid\":1,\"port\":2," + ok_tail + "}", "duplicate field `pid`"},
      {"{\"pid\":1,\"port\":2,\"port\":3," + ok_tail + "}", "duplicate field `port`"},
      {"{\"port\":2," + ok_tail + "}", "missing field `pid`"},
      {R"({"pid":1,"port":2})", "missing field `binary_path`"},
      {"{\"pid\":-1,\"port\":2," + ok_tail + "}", "invalid value: integer `-1`, expected u32"},
      {"{\"pid\":4294967296,\"port\":2," + ok_tail + "}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"pid\":1,\"port\":65536," + ok_tail + "}", "invalid value: integer `65536`, expected u16"},
      {"{\"pid\":1.0,\"port\":2," + ok_tail + "}", "invalid type: floating point `1.0`, expected u32"},
      {"{\"pid\":\"1\",\"port\":2," + ok_tail + "}", "invalid type: string \"1\", expected u32"},
      {"{\"pid\":null,\"port\":2," + ok_tail + "}", "invalid type: null, expected u32"},
      {R"({"pid":1,"port":2,"binary_path":7,"app_version":"0.1.0","started_at":"t","runtime_instance_id":"i"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"pid":1,"port":2,"binary_path":"/b","app_version":"0.1.0","started_at":"t","runtime_instance_id":null})",
       "invalid type: null, expected a string"},
      {"42", "invalid type: integer `42`, expected struct RuntimeLockfile"},
      // An ignored key nested beyond the one limit on outside JSON refuses the whole file.
      {"{\"extra\":" + std::string(200, '[') + std::string(200, ']') + ",\"pid\":1,\"port\":2," + ok_tail + "}",
       "recursion limit exceeded"},
  };
  // A successful parse maps to "ok", so success and every message compare as strings in one place.
  for (const auto& c : cases) {
    auto r = RuntimeLockfile::from_json(c.text);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message, c.expected) << c.text;
  }
  // Text that is not JSON must fail; the message is not checked.
  for (const char* not_json : {"", "{", "pid: 1", "{\"pid\":1,}"}) {
    EXPECT_FALSE(RuntimeLockfile::from_json(not_json).ok()) << not_json;
  }
}

// Each test gets its own temporary folder, which TempDir owns, and dir_ is taken from it after
// tmp_ is built, since members initialize in declaration order.
class LockfileFiles : public ::testing::Test {
 protected:
  tf::testing::TempDir tmp_{"tf-lockfile"};
  std::filesystem::path dir_ = tmp_.path();
};

// A successful write leaves no runtime.lock.tmp behind, and the file holds exactly to_json's text.
TEST_F(LockfileFiles, WriteGoesThroughLockTmpAndReadsBack) {
  const auto path = dir_ / "runtime.lock";
  ASSERT_TRUE(sample().write(path).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "runtime.lock.tmp"));
  EXPECT_EQ(tf::testing::read_file(path), sample().to_json());
  EXPECT_EQ(RuntimeLockfile::read(path), sample());

  // A temporary file in the way (a folder) fails the write and leaves the old file as it was.
  std::filesystem::create_directory(dir_ / "runtime.lock.tmp");
  // A folder already at the temporary path blocks the write. The second write must then fail
  // without touching the file written before.
  RuntimeLockfile other = sample();
  other.pid = 5;
  auto st = other.write(path);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(RuntimeLockfile::read(path), sample());
}

// read returns an empty optional for a missing file, non-JSON text, and text containing the byte
// 0xFF, which is never valid UTF-8. It reports no error in any of these cases.
TEST_F(LockfileFiles, ReadGivesNothingForMissingUnparsableOrInvalidText) {
  EXPECT_FALSE(RuntimeLockfile::read(dir_ / "missing.lock").has_value());
  std::ofstream(dir_ / "garbage.lock") << "not json";
  EXPECT_FALSE(RuntimeLockfile::read(dir_ / "garbage.lock").has_value());
  std::string bad_utf8 = sample().to_json();
  // Replaces the first character of "0.1.0" in place, so the rest of the text stays well formed.
  bad_utf8.replace(bad_utf8.find("0.1.0"), 1, "\xff");
  std::ofstream(dir_ / "bad.lock", std::ios::binary) << bad_utf8;
  EXPECT_FALSE(RuntimeLockfile::read(dir_ / "bad.lock").has_value());
}

}  // namespace
}  // namespace tarn_runtime_manager
