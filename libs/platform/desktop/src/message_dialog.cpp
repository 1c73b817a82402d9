/*
 * Shows one modal GTK message dialog and blocks in gtk_dialog_run until it is answered. Each
 * button's index is its response id, so a non-negative response maps straight back to a button.
 * Closing the window gives a negative response and no button. An optional dismissed predicate is
 * polled by a timeout source every 100 ms; when it turns true, the source sends a delete-event
 * response and removes itself.
 */
#include "tf/platform/message_dialog.hpp"

#include <gtk/gtk.h>

namespace tf::platform {
namespace {

struct DismissWatch {
  GtkDialog* dialog;
  const std::function<bool()>* dismissed;
  bool fired = false;
};

gboolean check_dismissed(gpointer data) {
  auto* watch = static_cast<DismissWatch*>(data);
  if (!(*watch->dismissed)()) return G_SOURCE_CONTINUE;
  watch->fired = true;
  gtk_dialog_response(watch->dialog, GTK_RESPONSE_DELETE_EVENT);
  return G_SOURCE_REMOVE;
}

}  // namespace

DialogAnswer run_message_dialog(const MessageDialog& dialog) {
  if (!gtk_init_check(nullptr, nullptr)) return {};
  const GtkMessageType type = dialog.level == DialogLevel::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget* widget =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  for (std::size_t i = 0; i < dialog.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
  }
  if (!dialog.buttons.empty())
    gtk_dialog_set_default_response(GTK_DIALOG(widget), static_cast<gint>(dialog.buttons.size() - 1));
  DismissWatch watch{GTK_DIALOG(widget), &dialog.dismissed};
  guint watch_source = 0;
  if (dialog.dismissed) {
    if (dialog.dismissed()) {
      gtk_widget_destroy(widget);
      return {true, std::nullopt};
    }
    watch_source = g_timeout_add(100, check_dismissed, &watch);
  }
  const gint response = gtk_dialog_run(GTK_DIALOG(widget));
  // A watch that fired has already removed its own source, so it is not removed a second time.
  if (watch_source != 0 && !watch.fired) g_source_remove(watch_source);
  gtk_widget_destroy(widget);
  while (gtk_events_pending()) gtk_main_iteration();
  DialogAnswer answer{true, std::nullopt};
  if (response >= 0 && static_cast<std::size_t>(response) < dialog.buttons.size()) {
    answer.button = static_cast<std::size_t>(response);
  }
  return answer;
}

}  // namespace tf::platform
