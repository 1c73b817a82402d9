#include "tf/platform/save_dialog.hpp"

#include <gtk/gtk.h>

#include "tf/platform/glib_ptr.hpp"

namespace tf::platform {
namespace {

bool ask_replace(GtkWindow* parent, const std::filesystem::path& path) {
  GtkWidget* ask =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                             "A file named \"%s\" already exists. Do you want to replace it?", path.filename().c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(ask), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
  const gint answer = gtk_dialog_run(GTK_DIALOG(ask));
  gtk_widget_destroy(ask);
  return answer == GTK_RESPONSE_ACCEPT;
}

}  // namespace

std::filesystem::path with_extension(std::filesystem::path chosen, const std::string& extension) {
  const std::string suffix = "." + extension;
  const std::string name = chosen.filename().string();
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    chosen += suffix;
  }
  return chosen;
}

std::optional<std::filesystem::path> run_save_dialog(const SaveDialogOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, options.filter_name.c_str());
  gtk_file_filter_add_pattern(filter, ("*." + options.extension).c_str());
  gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter's floating reference

  std::optional<std::filesystem::path> result;
  while (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GCharPtr name(gtk_file_chooser_get_filename(chooser));
    if (!name) break;
    std::filesystem::path selected(name.get());
    auto completed = with_extension(selected, options.extension);
    std::error_code ec;
    if (completed != selected && std::filesystem::exists(completed, ec) &&
        !ask_replace(GTK_WINDOW(dialog), completed)) {
      continue;
    }
    result = completed;
    break;
  }
  gtk_widget_destroy(dialog);
  return result;
}

}  // namespace tf::platform
