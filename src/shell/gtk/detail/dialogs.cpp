/*
 * Shows a file chooser or a message box for a request and hands one answer to the caller's
 * callback, without blocking. Both kinds of dialog share a small state object that holds the
 * callback and the widget. It is kept alive by the reference stored with the widget's response
 * signal. The response handlers and the returned closer all end in the same finishing step, so
 * whichever comes first gives the answer and later ones do nothing. The callback must be in place
 * before the dialog is shown, because an empty one means already answered.
 */
#include "shell/gtk/detail/dialogs.hpp"

#include "shell/gtk/detail/gobject_ptr.hpp"

#include <memory>
#include <string>

namespace norvel::shell::gtk {
namespace {

using platform::DialogKind;

// Paths as the system gives them, with what is not Unicode shown as U+FFFD.
std::string display_path(char const* file) {
  std::unique_ptr<char, GFreeDeleter> shown(g_filename_display_name(file));
  return shown.get();
}

// One open dialog. The toolkit's signal holds a reference until the dialog's widget or chooser
// goes, so a closer called after the answer finds it finished and does nothing.
struct OpenDialog {
  // Empty once the answer is given; finish() uses this as its finished mark.
  platform::DialogDone done;
  // At most one of message and chooser is set, by the kind of dialog shown.
  GtkWidget* message = nullptr;
  GtkFileChooserNative* chooser = nullptr;

  // Takes the callback out before touching any widget, so a call that comes back in during
  // teardown returns at the first line. The callback runs last, when the dialog is gone and the
  // state is cleared, so it may itself open another dialog.
  void finish(platform::DialogAnswer answer) {
    if (!done) return;
    auto answer_to = std::move(done);
    // A moved-from std::function has no specified state, so it is emptied explicitly for the check
    // above.
    done = nullptr;
    if (message) gtk_widget_destroy(std::exchange(message, nullptr));
    if (chooser) {
      auto* c = std::exchange(chooser, nullptr);
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(c));
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(c));
      // Destroying a native dialog leaves the creator's reference in place, unlike a top-level
      // window, which the toolkit owns; this drops it.
      g_object_unref(c);
    }
    answer_to(std::move(answer));
  }
};

using Shared = std::shared_ptr<OpenDialog>;

// Runs when the signal connection is freed and drops the reference that share() made.
void release_shared(gpointer data, GClosure*) { delete static_cast<Shared*>(data); }

// Signal data is a bare pointer, so the reference travels as a heap copy of the shared_ptr.
gpointer share(Shared const& open) { return new Shared(open); }

// Accepting without a single file path counts as a cancel, so an accepted answer has at least one
// path.
void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  // A reference of its own keeps the state alive through finish(), which tears down the widget
  // that holds the other one.
  auto open = *static_cast<Shared*>(data);
  platform::DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* c = chosen; c; c = c->next) answer.paths.push_back(display_path(static_cast<char const*>(c->data)));
    // The caller owns both the list and its strings.
    g_slist_free_full(chosen, g_free);
    answer.accepted = !answer.paths.empty();
  }
  open->finish(std::move(answer));
}

// Anything but OK or Yes is a refusal, including Cancel, No and closing the window.
void on_message_response(GtkDialog*, gint response, gpointer data) {
  auto open = *static_cast<Shared*>(data);
  platform::DialogAnswer answer;
  answer.accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  open->finish(answer);
}

void show_picker(platform::DialogRequest const& request, GtkWindow* parent, Shared const& open) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  bool multiple = false;
  switch (request.kind) {
    case DialogKind::PickFolders: action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER; multiple = true; break;
    case DialogKind::PickFiles: multiple = true; break;
    case DialogKind::PickFolder: action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER; break;
    case DialogKind::SaveFile: action = GTK_FILE_CHOOSER_ACTION_SAVE; break;
    default: break;
  }
  open->chooser = gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
  auto* native = GTK_NATIVE_DIALOG(open->chooser);
  auto* files = GTK_FILE_CHOOSER(open->chooser);
  // Modal only with a parent, since there is otherwise no window to block.
  gtk_native_dialog_set_modal(native, parent ? TRUE : FALSE);
  gtk_file_chooser_set_select_multiple(files, multiple ? TRUE : FALSE);
  if (request.kind == DialogKind::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (request.default_path) {
      auto path = *request.default_path;
      // "/tmp/a.txt" is set as a full file name, while "a.txt" only fills in the name field and
      // leaves the folder to the chooser.
      if (g_path_is_absolute(path.c_str())) {
        gtk_file_chooser_set_filename(files, path.c_str());
      } else {
        gtk_file_chooser_set_current_name(files, path.c_str());
      }
    }
  }
  g_signal_connect_data(native, "response", G_CALLBACK(on_chooser_response), share(open), release_shared,
                        GConnectFlags(0));
  gtk_native_dialog_show(native);
}

// A message may quote text from outside (a link's names, an installer's words): a run without a
// break, or a glyph piled high with marks, must wrap inside the dialog instead of widening it
// past the screen and pushing the lines after it out of view.
constexpr int message_max_width_chars = 60;

// Must run after the dialog is built, as it changes the labels already in the message area. With
// the limit of 60, an unbroken run of 200 characters takes about four lines.
void bound_message_width(GtkMessageDialog* dialog) {
  GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c; c = c->next) {
    if (!GTK_IS_LABEL(c->data)) continue;
    auto* label = GTK_LABEL(c->data);
    gtk_label_set_line_wrap(label, TRUE);
    // Breaks between words where possible and inside a word only when it does not fit on a line.
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(label, message_max_width_chars);
  }
  // Frees the list alone; the labels belong to the dialog.
  g_list_free(children);
}

void show_message(platform::DialogRequest const& request, GtkWindow* parent, Shared const& open) {
  GtkButtonsType buttons = request.kind == DialogKind::Message ? GTK_BUTTONS_OK
                           : request.kind == DialogKind::Ask   ? GTK_BUTTONS_YES_NO
                                                               : GTK_BUTTONS_OK_CANCEL;
  auto flags = parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0);
  // The text is passed as an argument to "%s", so a percent sign in it is shown as written and not
  // read as a format.
  open->message = gtk_message_dialog_new(parent, flags, message_type(request), buttons, "%s", request.message.c_str());
  auto* window = GTK_WINDOW(open->message);
  bound_message_width(GTK_MESSAGE_DIALOG(open->message));
  gtk_window_set_title(window, request.title.c_str());
  gtk_window_set_position(window, parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  // A confirmation guards a change the user did not start; Enter must not make it.
  if (request.kind == DialogKind::Confirm) gtk_dialog_set_default_response(GTK_DIALOG(open->message), GTK_RESPONSE_CANCEL);
  // Closing the box by the window manager answers GTK_RESPONSE_DELETE_EVENT, a refusal.
  g_signal_connect_data(open->message, "response", G_CALLBACK(on_message_response), share(open), release_shared,
                        GConnectFlags(0));
  gtk_window_present(window);
}

}  // namespace

// The level counts only for a plain message; a question or confirmation gets the question mark
// whatever its level.
GtkMessageType message_type(platform::DialogRequest const& request) {
  if (request.kind != DialogKind::Message) return GTK_MESSAGE_QUESTION;
  switch (request.level) {
    case platform::MessageLevel::Info: return GTK_MESSAGE_INFO;
    case platform::MessageLevel::Warning: return GTK_MESSAGE_WARNING;
    case platform::MessageLevel::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

std::function<void()> show_native_dialog(platform::DialogRequest const& request, GtkWindow* parent,
                                         platform::DialogDone done) {
  // Once this function returns, only the signal's copy keeps the state alive.
  auto open = std::make_shared<OpenDialog>();
  open->done = std::move(done);
  switch (request.kind) {
    case DialogKind::PickFolders:
    case DialogKind::PickFiles:
    case DialogKind::PickFolder:
    case DialogKind::SaveFile: show_picker(request, parent, open); break;
    case DialogKind::Message:
    case DialogKind::Ask:
    case DialogKind::Confirm: show_message(request, parent, open); break;
  }
  // Holds a weak reference, so a closer kept long after the answer does not keep the state in
  // memory. While the dialog is open, the lock also holds the state through finish().
  return [weak = std::weak_ptr<OpenDialog>(open)] {
    if (auto still = weak.lock()) still->finish({});
  };
}

}  // namespace norvel::shell::gtk
