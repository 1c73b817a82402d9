// The key store over an in-memory secret store and a temporary home folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "nightweave_core/keystore/key_store.hpp"
#include "tf/testing/files.hpp"
#include "tf/testing/temp_dir.hpp"
#include "tf_fakes/secret_store.hpp"

namespace nightweave_core::keystore {
namespace {

namespace fs = std::filesystem;
using tf_fakes::Behaviour;
using tf_fakes::MemorySecretStore;
using tf_fakes::Op;

// Three distinct key sets, so a loaded result shows by value alone whether it came from the secret
// item, the fallback file or the maker.
const StoredKeys item_keys{{1}, {2}, {3}, {4}};
const StoredKeys file_keys{{5}, {6}, {7}, {8}};
const StoredKeys made_keys{{9, 9}, {10, 10}, {11, 11}, {12, 12}};

class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override { fresh_home(); }
  // A new, empty home folder in place of the last one.
  void fresh_home() {
    // The old temporary folder is let go before the new one is made, so each case starts from an
    // empty home.
    home_dir_.reset();
    home_dir_.emplace("keystore-test");
    home_ = home_dir_->path();
  }
  // Built on the current store_ and home_, so a case that replaces either must call ctx()
  // afterwards.
  KeyStoreContext ctx() { return KeyStoreContext{*store_, home_}; }
  fs::path folder() const { return home_ / ".nightweave"; }
  fs::path file() const { return folder() / "node-keys.json"; }

  // The stream is a temporary that is flushed and closed at the end of its statement, before chmod
  // sets the mode (0600 unless given).
  void put_file(const std::string& text, mode_t mode = 0600) {
    fs::create_directories(folder());
    std::ofstream(file()) << text;
    ::chmod(file().c_str(), mode);
  }
  std::string file_text() const { return tf::testing::read_file(file()); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits,
    // so a folder compares equal to 0700. A failed stat leaves st zeroed and yields 0.
    return st.st_mode & 07777;
  }
  // Each call counts in made_, so tests can check that keys were made exactly once or not at all.
  std::function<StoredKeys()> maker() {
    return [this] {
      ++made_;
      return made_keys;
    };
  }
  // Only lookups fail, with the given error; writes to the store still go through.
  void refuse_reads(tf::platform::SecretError e) {
    store_->refuse_with(std::move(e));
    store_->behave(Op::find, Behaviour::refuse);
  }
  // The text stored under the service and account names where the loader finds its keys, or
  // nullopt when there is none.
  std::optional<std::string> item() { return store_->peek("nightweave", "node-keys-v1"); }

  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  std::optional<tf::testing::TempDir> home_dir_;
  fs::path home_;
  int made_ = 0;
};

// Precedence under test: a valid item wins over the file; a refused or locked read falls back to
// the file; with neither source present, keys are made. A damaged item or file is an error, with
// no fallback and no new keys. Damage is reported even when the store is also locked.
TEST_F(KeyStore, LoadTable) {
  enum class Item { absent, valid, damaged, refused, locked };
  enum class File { absent, valid, damaged, not_utf8 };
  struct Case {
    const char* name;
    Item item;
    File file;
    std::optional<StoredKeys> keys;  // none: the load fails with `error`
    const char* error;
    bool makes_keys;
  } cases[] = {
      {"item present", Item::valid, File::valid, item_keys, "", false},
      {"item absent, file present", Item::absent, File::valid, file_keys, "", false},
      {"both absent", Item::absent, File::absent, made_keys, "", true},
      {"read refused, file present", Item::refused, File::valid, file_keys, "", false},
      {"read refused, no file", Item::refused, File::absent, std::nullopt,
       "keystore unavailable: Platform secure storage failure: access denied", false},
      {"store locked, no file", Item::locked, File::absent, std::nullopt,
       "keystore unavailable: Couldn't access platform secure storage: the collection is locked", false},
      {"damaged item", Item::damaged, File::valid, std::nullopt, "invalid stored keys", false},
      {"damaged file", Item::absent, File::damaged, std::nullopt, "invalid stored keys", false},
      {"locked store, damaged file", Item::locked, File::damaged, std::nullopt, "invalid stored keys", false},
      {"file that is not UTF-8", Item::absent, File::not_utf8, std::nullopt, "invalid stored keys", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store and the counter are also renewed, so nothing carries over from an earlier case.
    fresh_home();  // each case gets a home folder of its own
    store_ = std::make_shared<MemorySecretStore>();
    made_ = 0;
    if (c.item == Item::valid) store_->put("nightweave", "node-keys-v1", write_stored_keys_json(item_keys));
    // "{}" is well-formed JSON that lacks every field, so it counts as damaged, not absent.
    if (c.item == Item::damaged) store_->put("nightweave", "node-keys-v1", "{}");
    if (c.item == Item::refused) refuse_reads(tf::platform::secret_failure("access denied"));
    if (c.item == Item::locked) refuse_reads(tf::platform::secret_no_access("the collection is locked"));
    if (c.file == File::valid) put_file(write_stored_keys_json(file_keys));
    // Well-formed, but sign_public is missing.
    const std::string damaged_file = R"({"box_private":[1],"box_public":[2],"sign_private":[3]})";
    if (c.file == File::damaged) put_file(damaged_file);
    // Bytes that are not valid UTF-8 inside otherwise JSON-shaped text.
    if (c.file == File::not_utf8) put_file("{\"box_private\":[1],\xff\xfe}");
    // Snapshots taken before the load, so a load that finds keys or fails can be shown to leave
    // both stores as they were.
    auto item_before = item();
    auto file_before = fs::exists(file()) ? std::optional(file_text()) : std::nullopt;

    auto r = load_or_generate_stored_keys(ctx(), maker());
    ASSERT_EQ(r.ok(), c.keys.has_value()) << (r ? "" : r.error().display());
    if (r) EXPECT_EQ(*r, *c.keys);
    else EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(made_, c.makes_keys ? 1 : 0);

    if (c.makes_keys) {
      // Made keys go to the item only; the next launch finds the same keys.
      EXPECT_EQ(item(), write_stored_keys_json(made_keys));
      // Once the item write succeeds, no fallback folder is created.
      EXPECT_FALSE(fs::exists(folder()));
      // The second load finds the item, so made_ stays at 1.
      EXPECT_EQ(*load_or_generate_stored_keys(ctx(), maker()), made_keys);
      EXPECT_EQ(made_, 1);
    } else {
      // Nothing stored changes on a load that finds keys or fails.
      EXPECT_EQ(item(), item_before);
      EXPECT_EQ(fs::exists(file()) ? std::optional(file_text()) : std::nullopt, file_before);
    }
  }
}

// A non-UTF-8 item is treated as damaged, not as missing, so no keys are made.
TEST_F(KeyStore, AnItemThatIsNotUtf8IsDamaged) {
  store_->put("nightweave", "node-keys-v1", "\xff\xfe");
  auto r = load_or_generate_stored_keys(ctx(), maker());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid stored keys");
  EXPECT_EQ(made_, 0);
}

// When store writes are refused, made keys land in the fallback file, with the folder at 0700 and
// the file at 0600, and the item stays absent.
TEST_F(KeyStore, StoreThatRefusesWritesFallsBackToThePrivateFile) {
  store_->behave(Op::set, Behaviour::refuse);
  auto r = load_or_generate_stored_keys(ctx(), maker());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, made_keys);
  EXPECT_FALSE(item().has_value());
  EXPECT_EQ(file_text(), write_stored_keys_json(made_keys));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  // Next launch: the item is still missing, the file answers.
  EXPECT_EQ(*load_or_generate_stored_keys(ctx(), maker()), made_keys);
  EXPECT_EQ(made_, 1);
}

// The file starts at 0644 and the folder at 0755. After a rewrite, both are tightened, and the
// folder holds exactly one entry, so no temporary file is left behind.
TEST_F(KeyStore, RewritingTheFileEndsAtMode0600AndLeavesNoTemporaryFile) {
  put_file(write_stored_keys_json(file_keys), 0644);
  ::chmod(folder().c_str(), 0755);
  ASSERT_TRUE(write_fallback_keys(ctx(), made_keys).ok());
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(file_text(), write_stored_keys_json(made_keys));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

// The link at the file's place is replaced by a regular file, and the link's target keeps its old
// text.
TEST_F(KeyStore, WritingTheFileNeverFollowsALinkAtItsPlace) {
  fs::create_directories(folder());
  fs::path elsewhere = home_ / "elsewhere.txt";
  std::ofstream(elsewhere) << "untouched";
  fs::create_symlink(elsewhere, file());
  ASSERT_TRUE(write_fallback_keys(ctx(), made_keys).ok());
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(file_text(), write_stored_keys_json(made_keys));
  std::ifstream in(elsewhere);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "untouched");
}

// The file reader accepts the four-array form and extra keys. A byte value of 256 makes the file
// invalid without causing new keys to be made.
TEST_F(KeyStore, FileFormsThatRead) {
  put_file(R"([[1],[2],[3],[4]])");
  EXPECT_EQ(*load_or_generate_stored_keys(ctx(), maker()), item_keys);
  put_file(R"({"box_private":[1],"box_public":[2],"sign_private":[3],"sign_public":[4],"note":"x"})");
  EXPECT_EQ(*load_or_generate_stored_keys(ctx(), maker()), item_keys);
  put_file(R"({"box_private":[256],"box_public":[2],"sign_private":[3],"sign_public":[4]})");
  EXPECT_EQ(load_or_generate_stored_keys(ctx(), maker()).error().display(), "invalid stored keys");
  EXPECT_EQ(made_, 0);
}

// A directory at the file's path gives an unavailable error carrying the OS message. No keys are
// made and no item is written, so an unreadable file is never treated as a missing one.
TEST_F(KeyStore, AFileThatCannotBeLookedAtIsNotTakenAsMissing) {
  // A folder in place of the file: stat works, reading fails.
  fs::create_directories(file());
  auto r = load_or_generate_stored_keys(ctx(), maker());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "keystore unavailable: Is a directory (os error 21)");
  EXPECT_EQ(made_, 0);
  EXPECT_FALSE(item().has_value());
}

// With no home folder there is no fallback. A refused read is an error; a store that answers "no
// item" leads to keys made and written to the item; a refused write fails with "no home dir".
TEST_F(KeyStore, WithoutAHomeFolder) {
  KeyStoreContext no_home{*store_, std::nullopt};
  refuse_reads(tf::platform::secret_failure("access denied"));
  auto r = load_or_generate_stored_keys(no_home, maker());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "keystore unavailable: no home dir");
  EXPECT_EQ(r.error().kind, KeyStoreError::Kind::Unavailable);

  // The store answers "no item": there is no place for a file either, so keys are made.
  store_->behave(Op::find, Behaviour::ok);
  EXPECT_EQ(*load_or_generate_stored_keys(no_home, maker()), made_keys);
  EXPECT_EQ(item(), write_stored_keys_json(made_keys));

  store_->behave(Op::set, Behaviour::refuse);
  EXPECT_EQ(store_stored_keys(no_home, made_keys).error().display(), "keystore unavailable: no home dir");
  EXPECT_FALSE(fallback_key_path(std::nullopt).has_value());
}

// Only the public halves are compared: private keys that differ still pass.
TEST_F(KeyStore, RequireMachineKeysComparesOnlyThePublicKeys) {
  ASSERT_TRUE(store_stored_keys(ctx(), item_keys).ok());
  EXPECT_TRUE(require_machine_stored_keys(ctx(), item_keys, maker()).ok());
  StoredKeys private_differs = item_keys;
  private_differs.box_private = {99};
  private_differs.sign_private = {};
  EXPECT_TRUE(require_machine_stored_keys(ctx(), private_differs, maker()).ok());
  for (auto member : {&StoredKeys::box_public, &StoredKeys::sign_public}) {
    StoredKeys other = item_keys;
    (other.*member)[0] ^= 1;
    auto r = require_machine_stored_keys(ctx(), other, maker());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "keystore unavailable: node re-bind requires machine key from OS keystore");
  }
  // When the store cannot be read, the check fails instead of passing.
  refuse_reads(tf::platform::secret_no_access("locked"));
  EXPECT_EQ(require_machine_stored_keys(ctx(), item_keys, maker()).error().display(),
            "keystore unavailable: Couldn't access platform secure storage: locked");
}

}  // namespace
}  // namespace nightweave_core::keystore

namespace nightweave_core::keystore {
namespace {

// With real key generation, the private box key is 32 bytes and its derived public key matches. A
// second load returns the same keys. Once new keys are stored, the first keys no longer pass the
// machine check.
TEST_F(KeyStore, FirstLaunchMakesRealKeysThatTheNextLaunchFinds) {
  auto first = load_or_generate_keys(ctx());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->box_private.size(), 32u);
  EXPECT_EQ(*crypto::box_public_key(first->box_private), first->box_public);
  auto second = load_or_generate_keys(ctx());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(require_machine_keys(ctx(), *first).ok());
  EXPECT_TRUE(store_keys(ctx(), crypto::NodeKeys::generate()).ok());
  EXPECT_FALSE(require_machine_keys(ctx(), *first).ok());
}

}  // namespace
}  // namespace nightweave_core::keystore
