// The main window, its web view, the app scheme and the invoke bridge.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core.hpp"
#include "reply.hpp"
#include "scripts.hpp"
#include "tf/diag.hpp"

namespace tf::shell::detail {
namespace {

// ---- the app scheme ----------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // The data pointer is the Core registered with the scheme in ensure_web_context; a null path is
  // looked up as empty.
  auto* core = static_cast<Core*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(core->context->assets, path != nullptr ? path : "");
  if (!served) {
    diag::log("app content request failed: {}", served.error());
    // The asset error is logged and also becomes the message of the error the view receives.
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The body moves to a heap string that the GBytes frees when its last reference drops, so the
  // content is not copied; the unique_ptr lets go only after the GBytes owns it.
  auto body = std::make_unique<std::string>(std::move(served->body));
  gsize size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body.get());
  body.release();
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);  // the stream holds its own reference
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(), served->media_type.c_str());
  // Every served asset answers 200; a failed lookup takes the error path above instead.
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

bool automation_requested() {
#ifdef TF_WEBDRIVER
  // Automation exists only in TF_WEBDRIVER builds, and only when this environment variable is set;
  // its value is not read.
  return std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
#else
  return false;
#endif
}

#ifdef TF_WEBDRIVER
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  // A driver session gets the "main" window's view, otherwise the window with the smallest label,
  // since windows is ordered by label; null when no window exists.
  Window* main = core->window("main");
  if (main == nullptr && !core->windows.empty()) main = core->windows.begin()->second.get();
  return main != nullptr ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<Core*>(data);
  // The session is given the product name and package version; this function's own reference to
  // the info is dropped right after.
  WebKitApplicationInfo* info = webkit_application_info_new();
  const auto& version = core->context->package_info.version;
  webkit_application_info_set_name(info, core->context->config.product_name.c_str());
  webkit_application_info_set_version(info, version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Views the driver asks for are existing views, not new windows.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), core);
}
#endif

Status<std::string> ensure_web_context(Core& core) {
  // Only the first call creates the context; every later window shares it and its scheme
  // registration.
  if (core.web_context.get() != nullptr) return Unit{};
  core.web_context = GRef<WebKitWebContext>(webkit_web_context_new());
  WebKitWebContext* context = core.web_context.get();
  // Registered before any web view exists: secure, and local so that remote pages can neither
  // navigate to the app's content nor embed it.
  webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(), on_scheme_request, &core, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, std::string(app_scheme).c_str());
#ifdef TF_WEBDRIVER
  if (automation_requested()) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &core);
  }
#endif
  return Unit{};
}

// ---- window signals ------------------------------------------------------------------------

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  // Connected only for transparent windows. SOURCE replaces the pixels instead of blending, so the
  // alpha set here (0.78 or 0) is what the window keeps; returning FALSE lets the web view draw on
  // top.
  auto* window = static_cast<Window*>(data);
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (window->translucent) {
    // Stands in for the HUD-style visual-effect view behind the page.
    cairo_set_source_rgba(cr, 0.12, 0.12, 0.13, 0.78);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
  }
  cairo_paint(cr);
  cairo_restore(cr);
  (void)widget;
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Closing any window asks the whole app to quit with status 0; returning TRUE keeps the toolkit
  // from destroying the window now.
  window->core->request_exit(0);
  return TRUE;  // the window is destroyed when the loop has ended
}

// The page asked to close its window (window.close(), or a driver closing it): the same as the
// user closing the window.
void on_view_close(WebKitWebView*, gpointer data) {
  // The page's own close takes the same quit path as the user's.
  auto* window = static_cast<Window*>(data);
  window->core->request_exit(0);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  Core* core = window->core;
  const char* uri = webkit_web_view_get_uri(view);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Each new load clears the flag, so a cancellation of an earlier load does not hide this
      // load's finished event.
      window->load_failed_cancelled = false;
      if (core->page_load)
        core->page_load(core->handle(), PageLoad{window->label, PageLoadKind::started, uri ? uri : ""});
      break;
    // committed_url is what handle_message compares message origins against and what the finished
    // event reports; a null URI is stored as empty.
    case WEBKIT_LOAD_COMMITTED: window->committed_url = uri != nullptr ? uri : ""; break;
    case WEBKIT_LOAD_FINISHED:
      // A load whose failure was a cancellation reports no finished event.
      if (!window->load_failed_cancelled && core->page_load) {
        core->page_load(core->handle(), PageLoad{window->label, PageLoadKind::finished, window->committed_url});
      }
      break;
    default: break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Only cancellations are marked; any other failure still reports finished. FALSE lets the
  // signal's other handlers run.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
    window->load_failed_cancelled = true;
  return FALSE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // TRUE tells WebKit the reply is taken over; handle_message answers it, at once or later through
  // ReplyState.
  window->core->handle_message(*window, value, reply);
  return TRUE;
}

// The largest icon side the X window manager property can carry: it holds at most 262144
// values, two of them the size, and the toolkit silently drops a larger icon.
constexpr unsigned kLargestWindowManagerIcon = 256;

// Hands the icon to the window system for this window. The toplevel is realized (its visual is
// settled by now) and the icon list set on its own window: the window system keeps its copy and
// the toolkit holds no reference, so the pixels can be released once every window has them.
// A larger icon goes first as a scaled copy that fits the window manager's property.
void set_window_icon(GtkWidget* gtk_window, const Icon& icon) {
  // An icon with no pixels sets nothing; realizing the toplevel creates the window-system window
  // the list is set on.
  if (icon.rgba.empty()) return;
  gtk_widget_realize(gtk_window);
  GdkWindow* gdk_window = gtk_widget_get_window(gtk_window);
  if (gdk_window == nullptr) return;
  // The pixbuf borrows icon.rgba without copying and without a free function: 8-bit RGBA with
  // alpha, rows of width × 4 bytes.
  GRef<GdkPixbuf> full(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                static_cast<int>(icon.width * 4), nullptr, nullptr));
  GRef<GdkPixbuf> fitting;
  // A 512×256 icon gets a 256×128 copy; for 4000×1 the height would round to 0, and max with 1
  // keeps it at 1.
  const unsigned side = std::max(icon.width, icon.height);
  if (side > kLargestWindowManagerIcon) {
    fitting = GRef<GdkPixbuf>(gdk_pixbuf_scale_simple(
        full.get(), static_cast<int>(std::max(1u, icon.width * kLargestWindowManagerIcon / side)),
        static_cast<int>(std::max(1u, icon.height * kLargestWindowManagerIcon / side)), GDK_INTERP_BILINEAR));
  }
  GList* list = nullptr;
  // The fitting copy goes first, then the full icon.
  if (fitting) list = g_list_append(list, fitting.get());
  list = g_list_append(list, full.get());
  gdk_window_set_icon_list(gdk_window, list);
  // Frees only the list nodes; the pixbufs stay owned by their GRefs.
  g_list_free(list);
}

std::string app_url(std::string_view relative) {
  // Text holding "://" is used unchanged; otherwise leading slashes are dropped, so "/index.html"
  // and "index.html" give the same app URL, and empty text gives the app root.
  if (relative.find("://") != std::string_view::npos) return std::string(relative);
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return fmt::format("{}://{}/{}", app_scheme, app_host, relative);
}

}  // namespace

Core::~Core() {
  // Close routing stops before the windows are destroyed; the loop reference, and the default main
  // context when this core acquired it, are released last.
  stop_routing_window_closes(this);
  destroy_windows();
  if (loop != nullptr) g_main_loop_unref(loop);
  if (context_acquired) g_main_context_release(g_main_context_default());
}

Window* Core::window(std::string_view label) {
  // The transparent comparator lets a string_view be looked up without building a string.
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

Status<std::string> Core::create_window(const WindowConfig& config) {
  // The first window creates the shared web context; a failure returns before any toolkit object
  // exists.
  if (auto ok = ensure_web_context(*this); !ok) return ok;
  auto window = std::make_unique<Window>();
  window->core = this;
  window->label = config.label;

  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->gtk_window = gtk_window;
  gtk_window_set_title(GTK_WINDOW(gtk_window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(gtk_window), config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  // Only a minimum size is hinted; the width and height above are just the starting size.
  gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(gtk_window), config.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  gtk_window_set_resizable(GTK_WINDOW(gtk_window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(gtk_window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(gtk_window), config.closable);
  gtk_window_set_keep_above(GTK_WINDOW(gtk_window), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(gtk_window), config.skip_taskbar);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(gtk_window);
    // The RGBA visual is used only when a compositor runs; without one the draw handler is still
    // installed but paints on an opaque visual.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual != nullptr && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(gtk_window, visual);
    }
    gtk_widget_set_app_paintable(gtk_window, TRUE);
    g_signal_connect(gtk_window, "draw", G_CALLBACK(on_draw), window.get());
  }
  // Every window's close request becomes a quit, whatever closable says.
  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete), window.get());

  GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The global scripts go into the page's own world, top frame only, at document start, and only
  // when the config asks for them.
  if (context->config.global_api_injected) {
    for (const auto& text : context->global_scripts) {
      WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content.get(), script);
      webkit_user_script_unref(script);
    }
  }
  // The bridge lives in an isolated world of the top frame only: page scripts and frames
  // cannot reach the message handler, and every message carries the document's own location.
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      std::string(scripts::bridge).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, scripts::bridge_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), bridge);
  webkit_user_script_unref(bridge);
  // On failure the toplevel is destroyed and the Window record is dropped; the content manager is
  // released by its GRef.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), scripts::bridge_handler,
                                                                              scripts::bridge_world)) {
    gtk_widget_destroy(gtk_window);
    return err(std::string("failed to register the invoke bridge"));
  }
  std::string signal = fmt::format("script-message-with-reply-received::{}", scripts::bridge_handler);
  // The signal detail names the handler, so only this handler's messages arrive. The Window
  // pointer stays valid after the unique_ptr moves into windows.
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_script_message), window.get());

  // The view shares the core's web context, uses this window's content manager, and is marked as
  // automated only when automation was requested.
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                                   "user-content-manager", content.get(), "is-controlled-by-automation",
                                                   automation_requested() ? TRUE : FALSE, nullptr));
  auto* view = WEBKIT_WEB_VIEW(view_widget);
  window->view = view;
  if (config.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    // Transparent windows also clear the view's background, so what on_draw paints shows through
    // the page.
    webkit_web_view_set_background_color(view, &clear);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), window.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), window.get());
  gtk_container_add(GTK_CONTAINER(gtk_window), view_widget);

  // config.url goes through app_url, so a relative path loads from the app scheme.
  webkit_web_view_load_uri(view, app_url(config.url).c_str());
  // The icon is set after the view is added, so realizing the toplevel here also realizes its
  // children.
  set_window_icon(gtk_window, context->default_window_icon);
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(gtk_window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(gtk_window));
  if (config.visible) gtk_widget_show_all(gtk_window);
  // Only from here on can the window be found by label, for emits, evaluate and call_async.
  windows.emplace(config.label, std::move(window));
  return Unit{};
}

void Core::destroy_windows() {
  for (auto& [label, window] : windows) {
    // Toplevels are destroyed while their Window records still exist, since the signal handlers
    // hold pointers to them; the records go with the clear.
    if (window->gtk_window != nullptr) gtk_widget_destroy(window->gtk_window);
  }
  windows.clear();
}

void Core::request_exit(int status) {
  // Only the first request counts; the status of any later one is ignored.
  if (exit_requested) return;
  exit_requested = true;
  exit_status = status;
  // A dialog still open is answered as cancelled, so its caller goes on and nothing of the quit
  // waits on it.
  if (const std::size_t closed = open_dialogs.close_all(); closed > 0) {
    diag::log("quit: {} open dialog(s) closed as cancelled", closed);
  }
  // The run-event handler hears of the quit before the loop is told to end, and the loop is quit
  // only if it exists.
  if (on_event) on_event(handle(), RunEvent::exit_requested);
  if (loop != nullptr) g_main_loop_quit(loop);
}

void Core::evaluate(std::string_view label, const std::string& script, const char* world) {
  Window* w = window(label);
  // An unknown label is ignored, and the script's result is never collected.
  if (w == nullptr) return;
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), world, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Core::call_async(std::string_view label, const std::string& body, const Handle::CallDone& done) {
  Window* w = window(label);
  if (w == nullptr) {
    done(err(fmt::format("no window {}", label)));
    return;
  }
  // A heap copy of the callback travels as user data; the finish lambda takes it back into a
  // unique_ptr, so it is freed on both the error and the success path.
  auto boxed = std::make_unique<Handle::CallDone>(done);
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Handle::CallDone> callback(static_cast<Handle::CallDone*>(data));
        GError* raw_error = nullptr;
        GRef<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
        GErrorPtr error(raw_error);
        if (!value) {
          (*callback)(err(std::string(error ? error->message : "script failed")));
          return;
        }
        // The result becomes compact JSON text; when conversion yields nothing, the callback gets
        // "null".
        GCharPtr text(jsc_value_to_json(value.get(), 0));
        std::string json = text ? text.get() : "null";
        (*callback)(std::move(json));
      },
      boxed.release());
}

void Core::emit_to_window(Window& window, std::string_view event, const std::string& payload_json) {
  // For event "ready" with an empty payload the detail text is {"event":"ready","payload":null},
  // and that text is then put into the script as one quoted string, so the page's listener
  // receives detail as a string of JSON, not an object.
  std::string detail = "{\"event\":";
  json::append_string_literal(detail, event);
  detail.append(",\"payload\":").append(payload_json.empty() ? "null" : payload_json).push_back('}');
  std::string script = "window.dispatchEvent(new CustomEvent('tfshell-event',{detail:";
  json::append_string_literal(script, detail);
  script.append("}));");
  // Runs in the bridge's world, the world the bridge script was injected into.
  evaluate(window.label, script, scripts::bridge_world);
}

}  // namespace tf::shell::detail
