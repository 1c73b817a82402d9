/*
 * Implements both sides of single-copy activation, each over a private session-bus connection.
 * start opens that connection, registers one object at the path built from the app id with the
 * interface parsed from kIntrospection, and only then asks the bus for the name without queueing.
 * If any step fails, it logs and returns no service. The Impl holds the connection, the parsed
 * info and the registration until the service is destroyed. request_activation opens its own
 * connection, calls Activate on the same name and path, and closes the connection whatever the
 * outcome.
 */
#include "tf/platform/app_activation.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include <gio/gio.h>

#include "tf/diag.hpp"
#include "tf/platform/glib_ptr.hpp"
#include "tf/platform/session_bus.hpp"

namespace tf::platform {
namespace {

// Only the caller side names the interface here; the service side takes it from the parsed XML, so
// the two must stay equal.
constexpr const char* kInterface = "org.freedesktop.Application";

// GDBus checks incoming calls against these signatures before on_method runs; the arguments
// themselves are never read.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='Open'><arg type='as' name='uris' direction='in'/>"
    "<arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "<method name='ActivateAction'><arg type='s' name='action_name' direction='in'/>"
    "<arg type='av' name='parameter' direction='in'/><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

using ConnectionPtr = GRef<GDBusConnection>;

// A connection of our own to the session bus, so that neither side shares GIO's singleton.
ConnectionPtr session_connection(GErrorPtr& error) {
  // Without a known bus GIO is never asked for an address, and the caller gets a NOT_FOUND error
  // instead.
  if (!session_bus_known()) {
    error.reset(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no session bus"));
    return {};
  }
  GError* raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (!address) {
    error.reset(raw);
    return {};
  }
  // These flags make GIO authenticate and register with the bus, which gives this connection its
  // own unique name so that it can own a well-known one.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  if (c == nullptr) error.reset(raw);
  return ConnectionPtr(c);
}

}  // namespace

// For example, "org.my-app.Main" becomes "/org/my_app/Main", and an empty id gives "/".
std::string application_object_path(std::string_view app_id) {
  std::string path = "/";
  for (char c : app_id) {
    if (c == '.') path += '/';
    else if (c == '-') path += '_';
    else path += c;
  }
  return path;
}

struct ActivationService::Impl {
  ConnectionPtr connection;
  GDBusNodeInfo* info = nullptr;
  guint registration = 0;
  std::function<void()> on_activate;

  // The object is unregistered before the node info it was registered from is released, and the
  // connection is closed last. Each step is guarded because a failed start destroys a partly built
  // Impl.
  ~Impl() {
    if (registration != 0) g_dbus_connection_unregister_object(connection.get(), registration);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  }

  // Every method lands here alike. The empty reply goes out before on_activate, so the asking
  // copy's wait ends however long the callback runs.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    tf::diag::log("activation requested by another copy ({})", method);
    if (self->on_activate) self->on_activate();
  }
};

ActivationService::ActivationService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ActivationService::~ActivationService() = default;

std::unique_ptr<ActivationService> ActivationService::start(std::string app_id, std::function<void()> on_activate) {
  auto impl = std::make_unique<Impl>();
  impl->on_activate = std::move(on_activate);
  GErrorPtr error;
  impl->connection = session_connection(error);
  if (!impl->connection) {
    tf::diag::log("activation service not started: {}", error ? error->message : "no session bus");
    return nullptr;
  }
  GError* raw = nullptr;
  impl->info = g_dbus_node_info_new_for_xml(kIntrospection, &raw);
  if (impl->info == nullptr) {
    error.reset(raw);
    tf::diag::log("activation service not started: {}", error->message);
    return nullptr;
  }
  // Static because GDBus keeps this pointer for as long as the object is registered.
  static const GDBusInterfaceVTable vtable{&Impl::on_method, nullptr, nullptr, {}};
  const std::string path = application_object_path(app_id);
  // impl.get() stays valid as user data after impl is moved into the service, since only the
  // owning pointer moves.
  impl->registration = g_dbus_connection_register_object(impl->connection.get(), path.c_str(),
                                                         impl->info->interfaces[0], &vtable, impl.get(), nullptr, &raw);
  if (impl->registration == 0) {
    error.reset(raw);
    tf::diag::log("activation service not started: {}", error->message);
    return nullptr;
  }
  // Own the name synchronously, so that a second copy can reach us from now on.
  GVariant* reply = g_dbus_connection_call_sync(
      impl->connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", app_id.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
  if (reply == nullptr) {
    error.reset(raw);
    tf::diag::log("activation service not started: {}", error->message);
    return nullptr;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */ && result != 4 /* ALREADY_OWNER */) {
    tf::diag::log("activation service not started: {} is owned by another process", app_id);
    return nullptr;
  }
  return std::unique_ptr<ActivationService>(new ActivationService(std::move(impl)));
}

// NO_AUTO_START keeps the bus from starting anything for the name, so when no copy is running the
// call fails at once.
bool request_activation(std::string_view app_id, int timeout_ms) {
  GErrorPtr error;
  ConnectionPtr connection = session_connection(error);
  if (!connection) return false;
  const std::string name(app_id);
  const std::string path = application_object_path(app_id);
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection.get(), name.c_str(), path.c_str(), kInterface, "Activate",
                                                g_variant_new("(a{sv})", nullptr), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &raw);
  error.reset(raw);
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return reply != nullptr;
}

}  // namespace tf::platform
