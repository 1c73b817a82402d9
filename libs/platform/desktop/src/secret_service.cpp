// The secret store on the Secret Service (libsecret). Items carry the attributes "service" and
// "account" and are matched by those alone.

#include "tf/platform/secret_service.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "tf/platform/glib_ptr.hpp"
#include "tf/platform/session_bus.hpp"

namespace tf::platform {
namespace {

using Attributes = GPtr<GHashTable, g_hash_table_unref>;
using Value = GPtr<SecretValue, secret_value_unref>;

// SECRET_SCHEMA_DONT_MATCH_NAME lets lookups and clears match items by service and account alone,
// whatever schema name they were stored with.
const SecretSchema* schema() {
  // Built once, so the pointer handed to libsecret stays valid for the program's life.
  static const SecretSchema s = {
      "com.olvendra.tallowfinch.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

Attributes attributes(const std::string& service, const std::string& account) {
  return Attributes(secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

// Bus and IO errors and a locked collection become no access. Every other error becomes a plain
// failure, as does a null one, with "unknown error" as the message when none exists.
SecretError describe(GError* raw) {
  GErrorPtr e(raw);
  const std::string message = e && e->message ? e->message : "unknown error";
  const bool unreachable = e && (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR ||
                                 (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED));
  return unreachable ? secret_no_access(message) : secret_failure(message);
}

std::optional<SecretError> no_session_bus() {
  if (session_bus_known()) return std::nullopt;
  return secret_no_access("no session bus");
}

class LibsecretStore final : public SecretStore {
 public:
  // No error and no value means no item matches, which is a success carrying an empty optional.
  // The value is copied with its length, so embedded zero bytes are kept.
  Result<std::optional<std::string>, SecretError> find(std::string_view service, std::string_view account) override {
    if (auto missing = no_session_bus()) return err(std::move(*missing));
    auto attrs = attributes(std::string(service), std::string(account));
    GError* error = nullptr;
    Value value(secret_service_lookup_sync(nullptr, schema(), attrs.get(), nullptr, &error));
    if (error) return err(describe(error));
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(data, length));
  }

  Status<SecretError> set(std::string_view service, std::string_view account, std::string_view secret) override {
    if (auto missing = no_session_bus()) return err(std::move(*missing));
    const std::string s(service), a(account);
    auto attrs = attributes(s, a);
    Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // The label reads "account (service)", for example "user (mail)".
    const std::string label = fmt::format("{} ({})", a, s);
    GError* error = nullptr;
    // Stores into the default collection; an item there with the same attributes is updated rather
    // than added again.
    secret_service_store_sync(nullptr, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                              nullptr, &error);
    if (error) return err(describe(error));
    return Unit{};
  }

  Result<bool, SecretError> remove(std::string_view service, std::string_view account) override {
    if (auto missing = no_session_bus()) return err(std::move(*missing));
    auto attrs = attributes(std::string(service), std::string(account));
    GError* error = nullptr;
    const gboolean removed = secret_service_clear_sync(nullptr, schema(), attrs.get(), nullptr, &error);
    if (error) return err(describe(error));
    // True only when at least one matching item was removed; when nothing matched the result is
    // false without an error.
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
  // One store for the whole program, created on the first call; a function-local static is
  // initialised once even with concurrent callers.
  static const std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
  return store;
}

}  // namespace tf::platform
