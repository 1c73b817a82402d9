// The node key store on a real Secret Service (a private D-Bus session with its own keyring).
#include <filesystem>

#include <gtest/gtest.h>

#include "nightweave_core/keystore/key_store.hpp"
#include "tf/platform/secret_service.hpp"
#include "tf/testing/temp_dir.hpp"

namespace nightweave_core::keystore {
namespace {

namespace fs = std::filesystem;

TEST(NodeKeyStore, FirstLaunchStoresTheKeysInTheSecretStoreOnly) {
  tf::testing::TempDir home{"node-keys-home"};
  const std::string dir = home.path().string();
  // system_secret_store talks to the session's Secret Service, here the private keyring.
  auto secrets = tf::platform::system_secret_store();
  KeyStoreContext ctx{*secrets, fs::path(dir)};

  // With no item stored yet, this call generates the keys and writes them.
  auto first = load_or_generate_keys(ctx);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // The keys live under the service "nightweave" and account "node-keys-v1", as the JSON of their
  // stored form.
  auto item = secrets->find("nightweave", "node-keys-v1");
  ASSERT_TRUE(item.ok()) << item.error().message;
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ(**item, write_stored_keys_json(to_stored(*first)));
  // No .nightweave folder appears in the home directory: the secret store is the only place the
  // keys go.
  EXPECT_FALSE(fs::exists(fs::path(dir) / ".nightweave"));

  // The second call loads the stored item and yields identical keys.
  auto second = load_or_generate_keys(ctx);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(require_machine_keys(ctx, *first).ok());

  // A damaged item is reported, never replaced.
  ASSERT_TRUE(secrets->set("nightweave", "node-keys-v1", "{}").ok());
  auto damaged = load_or_generate_keys(ctx);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().display(), "invalid stored keys");
  // The damaged item stays as it was; the load does not generate over it.
  EXPECT_EQ(secrets->find("nightweave", "node-keys-v1").value(), std::optional<std::string>("{}"));

  ASSERT_TRUE(store_keys(ctx, *first).ok());
  EXPECT_EQ(*load_or_generate_keys(ctx), *first);
  // Removing the item lets a later run start from a first launch again.
  ASSERT_TRUE(secrets->remove("nightweave", "node-keys-v1").ok());
}

}  // namespace
}  // namespace nightweave_core::keystore
