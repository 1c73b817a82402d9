#include "tf/platform/save_dialog.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "tf/platform/glib_ptr.hpp"
#include "tf/platform/open_dialogs.hpp"

namespace tf::platform {
namespace {

// One save dialog on screen, from its showing to its one answer: the chooser, the look at whether
// the chosen file exists, and the question over the chooser while that is open. Every step is a
// callback of the caller's loop; nothing here runs a loop of its own. While open, the dialog is
// kept by the open dialogs it was shown into, which a quit closes.
class SaveDialogRun : public std::enable_shared_from_this<SaveDialogRun> {
 public:
  SaveDialogRun(OpenDialogs& open, SaveDialogOptions options, SaveDialogDone done)
      : open_(open), options_(std::move(options)), done_(std::move(done)) {}

  void show() {
    chooser_ = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                           GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser_), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(chooser_);
    // The toolkit's own overwrite question runs a loop of its own; ours is asked for the completed
    // name instead.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    gtk_file_chooser_set_current_name(chooser, options_.suggested_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options_.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, ("*." + options_.extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the filter's floating reference
    g_signal_connect(chooser_, "response", G_CALLBACK(on_chooser_response), this);
    g_signal_connect(chooser_, "destroy", G_CALLBACK(on_destroyed), this);
    id_ = open_.add([self = shared_from_this()] { self->finish(std::nullopt); });
    gtk_window_present(GTK_WINDOW(chooser_));
  }

 private:
  // What a look at the chosen file carries back: the dialog, if it is still there, and which look
  // this was (a later choice starts a new one).
  struct Lookup {
    std::weak_ptr<SaveDialogRun> run;
    GRef<GCancellable> cancellable;
  };

  static void on_chooser_response(GtkDialog*, gint response, gpointer data) {
    auto* self = static_cast<SaveDialogRun*>(data);
    if (response != GTK_RESPONSE_ACCEPT) {
      self->finish(std::nullopt);
      return;
    }
    GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self->chooser_)));
    if (!name) {
      self->finish(std::nullopt);
      return;
    }
    self->look_at(with_extension(std::filesystem::path(name.get()), self->options_.extension));
  }

  // Whether the chosen file exists is asked of GIO's own threads, so that a slow or hung folder
  // never holds the loop.
  void look_at(std::filesystem::path chosen) {
    pending_ = std::move(chosen);
    if (lookup_) g_cancellable_cancel(lookup_.get());
    lookup_ = GRef<GCancellable>(g_cancellable_new());
    GRef<GFile> file(g_file_new_for_path(pending_.c_str()));
    auto lookup = std::make_unique<Lookup>(Lookup{weak_from_this(), GRef<GCancellable>::ref(lookup_.get())});
    // The callback adopts the lookup; it is called once, also when cancelled.
    g_file_query_info_async(file.get(), G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT,
                            lookup_.get(), on_looked_at, lookup.release());
  }

  static void on_looked_at(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(data));
    GError* raw = nullptr;
    GRef<GFileInfo> info(g_file_query_info_finish(G_FILE(source), result, &raw));
    GErrorPtr error(raw);
    auto self = lookup->run.lock();
    if (!self || self->finished_ || self->lookup_.get() != lookup->cancellable.get()) return;
    self->lookup_.reset();
    // Anything but "it is there" goes on to the write, which says what is wrong, if anything.
    if (info) {
      self->ask_replace();
    } else {
      self->finish(self->pending_);
    }
  }

  void ask_replace() {
    question_ = gtk_message_dialog_new(
        GTK_WINDOW(chooser_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "A file named \"%s\" already exists. Do you want to replace it?",
        pending_.filename().c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(question_), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT,
                           nullptr);
    g_signal_connect(question_, "response", G_CALLBACK(on_question_response), this);
    g_signal_connect(question_, "destroy", G_CALLBACK(on_destroyed), this);
    gtk_window_present(GTK_WINDOW(question_));
  }

  // Replace: the answer. Anything else: back to the chooser for another choice.
  static void on_question_response(GtkDialog*, gint response, gpointer data) {
    auto* self = static_cast<SaveDialogRun*>(data);
    self->close(std::exchange(self->question_, nullptr));
    if (response == GTK_RESPONSE_ACCEPT) self->finish(self->pending_);
  }

  // Destroyed by someone else: a question gone leaves the chooser; the chooser gone is a cancel.
  static void on_destroyed(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<SaveDialogRun*>(data);
    g_signal_handlers_disconnect_by_data(widget, self);
    if (widget == self->question_) {
      self->question_ = nullptr;
    } else if (widget == self->chooser_) {
      self->chooser_ = nullptr;
      self->finish(std::nullopt);
    }
  }

  void close(GtkWidget* widget) {
    if (widget == nullptr) return;
    g_signal_handlers_disconnect_by_data(widget, this);
    gtk_widget_destroy(widget);
  }

  // The one answer: the dialog goes, then the caller hears.
  void finish(std::optional<std::filesystem::path> answer) {
    if (finished_) return;
    finished_ = true;
    const auto keep = shared_from_this();
    open_.forget(id_);
    if (lookup_) g_cancellable_cancel(lookup_.get());
    close(std::exchange(question_, nullptr));
    close(std::exchange(chooser_, nullptr));
    auto done = std::move(done_);
    if (done) done(std::move(answer));
  }

  OpenDialogs& open_;  // the shell's, which closes its dialogs before it goes
  SaveDialogOptions options_;
  SaveDialogDone done_;
  GtkWidget* chooser_ = nullptr;   // owned by the toolkit's list of windows until destroyed
  GtkWidget* question_ = nullptr;  // the same, while the question is open
  GRef<GCancellable> lookup_;      // the look at the chosen file under way
  std::filesystem::path pending_;  // the chosen file, with its extension
  std::size_t id_ = 0;
  bool finished_ = false;
};

}  // namespace

std::filesystem::path with_extension(std::filesystem::path chosen, const std::string& extension) {
  const std::string suffix = "." + extension;
  const std::string name = chosen.filename().string();
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    chosen += suffix;
  }
  return chosen;
}

void show_save_dialog(OpenDialogs& open, const SaveDialogOptions& options, SaveDialogDone done) {
  if (!gtk_init_check(nullptr, nullptr)) {
    if (done) done(std::nullopt);
    return;
  }
  std::make_shared<SaveDialogRun>(open, options, std::move(done))->show();
}

}  // namespace tf::platform
