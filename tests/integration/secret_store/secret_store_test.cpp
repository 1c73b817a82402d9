// The secret store on a real Secret Service (a private D-Bus session with its own keyring).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tf/platform/secret_service.hpp"

namespace {

using tf::platform::SecretErrorKind;

// Service name under which every test item is stored; items are keyed by service and account
// together.
constexpr const char* kService = "com.olvendra.tallowfinch.test";

// find on a missing item succeeds with an empty optional, set on an existing item replaces its
// secret, and remove reports true only when it removed something, so a second remove gives false
// rather than an error. The test expects alpha to be absent at the start.
TEST(SecretStore, FindSetReplaceAndRemove) {
  auto store = tf::platform::system_secret_store();
  auto none = store->find(kService, "alpha");
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none.value().has_value());

  ASSERT_TRUE(store->set(kService, "alpha", "{\"a\":1}").ok());
  ASSERT_TRUE(store->set(kService, "beta", "other").ok());
  auto found = store->find(kService, "alpha");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), std::optional<std::string>("{\"a\":1}"));

  ASSERT_TRUE(store->set(kService, "alpha", "second").ok());
  EXPECT_EQ(store->find(kService, "alpha").value(), std::optional<std::string>("second"));
  // The same account under another service is another item.
  EXPECT_FALSE(store->find("com.olvendra.other", "alpha").value().has_value());

  auto removed = store->remove(kService, "alpha");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed.value());
  EXPECT_FALSE(store->find(kService, "alpha").value().has_value());
  auto again = store->remove(kService, "alpha");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value());
  EXPECT_EQ(store->find(kService, "beta").value(), std::optional<std::string>("other"));
}

TEST(SecretStore, SecretsAreBytesAndTextIsChecked) {
  auto store = tf::platform::system_secret_store();
  // The length-taking constructor keeps the embedded NUL, which construction from a C string would
  // cut at, so all five bytes must round-trip.
  const std::string bytes("a\0b\xff\xfe", 5);
  ASSERT_TRUE(store->set(kService, "binary", bytes).ok());
  auto found = store->find(kService, "binary");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), std::optional<std::string>(bytes));

  // find_text refuses bytes that are not valid UTF-8 with bad_encoding, while the same item
  // holding a two-byte UTF-8 letter passes.
  auto text = tf::platform::find_text(*store, kService, "binary");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind, SecretErrorKind::bad_encoding);
  EXPECT_EQ(text.error().message, "Data is not UTF-8 encoded");

  ASSERT_TRUE(store->set(kService, "binary", "caf\xc3\xa9").ok());
  EXPECT_EQ(tf::platform::find_text(*store, kService, "binary").value(), std::optional<std::string>("caf\xc3\xa9"));
}

TEST(SecretStore, CallsFromManyThreads) {
  auto store = tf::platform::system_secret_store();
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  // Eight threads, each with its own account, set and then read back five times; each thread
  // counts failures in its own slot, so no counter is shared between threads.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string account = "thread-" + std::to_string(i);
      for (int round = 0; round < 5; ++round) {
        const std::string secret = account + "/" + std::to_string(round);
        if (!store->set(kService, account, secret).ok()) ++failures[i];
        auto got = store->find(kService, account);
        // A read that returns anything but this round's secret counts as a failure too.
        if (!got.ok() || got.value() != std::optional<std::string>(secret)) ++failures[i];
      }
      if (!store->remove(kService, account).ok()) ++failures[i];
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(failures[i], 0) << "thread " << i;
}

TEST(SecretStore, UnreachableServiceIsNoAccess) {
  // A bus address naming a socket that does not exist: both find and set fail with no_access and
  // the fixed prefix.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tf-no-bus", 1);
  auto store = tf::platform::system_secret_store();
  auto found = store->find(kService, "alpha");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().kind, SecretErrorKind::no_access);
  EXPECT_TRUE(found.error().message.starts_with("Couldn't access platform secure storage: ")) << found.error().message;
  auto set = store->set(kService, "alpha", "x");
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().message.starts_with("Couldn't access platform secure storage: ")) << set.error().message;
}

TEST(SecretStore, NoSessionBusIsNoAccessWithoutStartingOne) {
  // With no bus address and a runtime folder that does not exist, the exact message is no session
  // bus, and remove fails the same way as find.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  setenv("DISPLAY", ":99", 1);  // would allow GLib to start a bus of its own
  auto store = tf::platform::system_secret_store();
  auto found = store->find(kService, "alpha");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "Couldn't access platform secure storage: no session bus");
  auto removed = store->remove(kService, "alpha");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().kind, SecretErrorKind::no_access);
}

}  // namespace
