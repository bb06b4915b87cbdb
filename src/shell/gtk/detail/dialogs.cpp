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

platform::DialogAnswer run_picker(platform::DialogRequest const& request, GtkWindow* parent) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  bool multiple = false;
  switch (request.kind) {
    case DialogKind::PickFolders: action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER; multiple = true; break;
    case DialogKind::PickFiles: multiple = true; break;
    case DialogKind::PickFolder: action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER; break;
    case DialogKind::SaveFile: action = GTK_FILE_CHOOSER_ACTION_SAVE; break;
    default: break;
  }
  auto chooser = GObjectPtr<GtkFileChooserNative>::adopt(
      gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr));
  auto* files = GTK_FILE_CHOOSER(chooser.get());
  gtk_file_chooser_set_select_multiple(files, multiple ? TRUE : FALSE);
  if (request.kind == DialogKind::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (request.default_path) {
      auto path = *request.default_path;
      if (g_path_is_absolute(path.c_str())) {
        gtk_file_chooser_set_filename(files, path.c_str());
      } else {
        gtk_file_chooser_set_current_name(files, path.c_str());
      }
    }
  }
  platform::DialogAnswer answer;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT) return answer;
  GSList* chosen = gtk_file_chooser_get_filenames(files);
  for (GSList* c = chosen; c; c = c->next) answer.paths.push_back(display_path(static_cast<char const*>(c->data)));
  g_slist_free_full(chosen, g_free);
  answer.accepted = !answer.paths.empty();
  return answer;
}

platform::DialogAnswer run_message(platform::DialogRequest const& request, GtkWindow* parent) {
  GtkMessageType type = message_type(request);
  GtkButtonsType buttons = request.kind == DialogKind::Message ? GTK_BUTTONS_OK
                           : request.kind == DialogKind::Ask   ? GTK_BUTTONS_YES_NO
                                                               : GTK_BUTTONS_OK_CANCEL;
  auto* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  // A confirmation guards a change the user did not start; Enter must not make it.
  if (request.kind == DialogKind::Confirm) gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  platform::DialogAnswer answer;
  answer.accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  return answer;
}

}  // namespace

GtkMessageType message_type(platform::DialogRequest const& request) {
  if (request.kind != DialogKind::Message) return GTK_MESSAGE_QUESTION;
  switch (request.level) {
    case platform::MessageLevel::Info: return GTK_MESSAGE_INFO;
    case platform::MessageLevel::Warning: return GTK_MESSAGE_WARNING;
    case platform::MessageLevel::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

platform::DialogAnswer run_native_dialog(platform::DialogRequest const& request, GtkWindow* parent) {
  switch (request.kind) {
    case DialogKind::PickFolders:
    case DialogKind::PickFiles:
    case DialogKind::PickFolder:
    case DialogKind::SaveFile: return run_picker(request, parent);
    case DialogKind::Message:
    case DialogKind::Ask:
    case DialogKind::Confirm: return run_message(request, parent);
  }
  return {};
}

}  // namespace norvel::shell::gtk
