// The file dialogs: open and save a PKCS#12 file, choose a folder. The file
// chooser sits inside our own dialog window so that it is centred, kept above
// and ends with the countdown like every other dialog. In the PKCS#12 dialogs
// choosing a file of another type ends the dialog with 5079.
#include <sys/stat.h>

#include "common.h"

namespace kelvane::dialog::program {

namespace {

// State shared by the chooser's signal handlers and the buttons, which all get a pointer to it. It
// lives as a local of runFileDialog, which returns only after dialog.run(), so the pointer stays
// valid for every handler.
struct FileDialog {
    Dialog* dialog = nullptr;
    GtkFileChooser* chooser = nullptr;
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
};

// Returns the chooser's single selection as an owned copy, or an empty string when nothing is
// selected; the GTK string is freed here.
std::string chosenPath(FileDialog& f) {
    gchar* name = gtk_file_chooser_get_filename(f.chooser);
    std::string path = name != nullptr ? name : "";
    g_free(name);
    return path;
}

// stat follows symbolic links, so a link that leads to a folder counts as a folder here.
bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any stat failure, a permission error on a parent folder included, counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs on every selection change in the open and save choosers when the request asks for the PFX
// check. A single click on a file of the wrong type ends the dialog with NotPfx at once, without
// waiting for the accept button. Once the dialog has finished, further selection changes are
// ignored.
void selectionChanged(GtkFileChooser*, gpointer data) {
    auto* f = static_cast<FileDialog*>(data);
    const DialogRequest& request = f->dialog->request();
    if (!request.pfxCheck || f->action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ||
        f->dialog->finished())
        return;
    std::string path = chosenPath(*f);
    // Folders are walked through, not chosen.
    if (path.empty() || isDirectory(path))
        return;
    if (checkPfxSelection(path, request.pattern) == PfxCheck::Reject)
        f->dialog->finish(Outcome::NotPfx);
}

// The path goes into the answer before finish, so the answer that run returns carries it.
void finishWith(FileDialog& f, const std::string& path) {
    f.dialog->answer().path = path;
    f.dialog->finish(Outcome::Accepted);
}

void overwriteAnswered(GtkDialog* question, gint response, gpointer data) {
    auto* f = static_cast<FileDialog*>(data);
    // The path is copied out first, because the string attached to the question is freed when the
    // question is destroyed.
    std::string path = static_cast<const char*>(g_object_get_data(G_OBJECT(question), "path"));
    gtk_widget_destroy(GTK_WIDGET(question));
    // No, or closing the question, only removes it and leaves the chooser open for another choice.
    if (response == GTK_RESPONSE_YES)
        finishWith(*f, path);
}

// Shared by the accept button and a double-click. In folder mode, an empty selection falls back to
// the folder being shown, and the dialog finishes only on an existing folder.
void accept(FileDialog& f) {
    const DialogRequest& request = f.dialog->request();
    std::string path = chosenPath(f);
    if (f.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        if (path.empty()) {
            gchar* folder = gtk_file_chooser_get_current_folder(f.chooser);
            path = folder != nullptr ? folder : "";
            g_free(folder);
        }
        if (!path.empty() && isDirectory(path))
            finishWith(f, path);
        return;
    }
    if (path.empty())
        return;
    // A folder chosen in open or save mode is entered, not returned.
    if (isDirectory(path)) {
        gtk_file_chooser_set_current_folder(f.chooser, path.c_str());
        return;
    }
    // The default extension is added before the PFX check and the existence test, so both see the
    // name that will be written.
    if (f.action == GTK_FILE_CHOOSER_ACTION_SAVE)
        path = withDefaultExtension(path, request.defaultExtension);
    if (request.pfxCheck && checkPfxSelection(path, request.pattern) == PfxCheck::Reject) {
        f.dialog->finish(Outcome::NotPfx);
        return;
    }
    // Open finishes only on a file that exists; otherwise the chooser simply stays open.
    if (f.action == GTK_FILE_CHOOSER_ACTION_OPEN) {
        if (exists(path))
            finishWith(f, path);
        return;
    }
    if (!exists(path)) {
        finishWith(f, path);
        return;
    }
    // Replacing a file needs a yes, asked without a second main loop so that
    // the countdown keeps running.
    GtkWidget* question = gtk_message_dialog_new(
        f.dialog->window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", path.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(question), TRUE);
    g_object_set_data_full(G_OBJECT(question), "path", g_strdup(path.c_str()), g_free);
    g_signal_connect(question, "response", G_CALLBACK(overwriteAnswered), &f);
    gtk_widget_show_all(question);
}

void fileActivated(GtkFileChooser*, gpointer data) {
    accept(*static_cast<FileDialog*>(data));
}

} // namespace

// Any kind other than SaveFile and SelectFolder opens a file with the Open label.
DialogAnswer runFileDialog(const DialogRequest& request, int language) {
    FileDialog f;
    TextId acceptText = TextId::Open;
    switch (request.kind) {
    case DialogKind::SaveFile:
        f.action = GTK_FILE_CHOOSER_ACTION_SAVE;
        acceptText = TextId::Save;
        break;
    case DialogKind::SelectFolder:
        f.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        acceptText = TextId::SelectFolder;
        break;
    default:
        break;
    }
    Dialog dialog(request, language, dialogText(acceptText, language));
    f.dialog = &dialog;
    gtk_window_set_default_size(dialog.window(), 720, 480);

    GtkWidget* chooser = gtk_file_chooser_widget_new(f.action);
    f.chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_local_only(f.chooser, TRUE);
    gtk_file_chooser_set_select_multiple(f.chooser, FALSE);
    gtk_file_chooser_set_show_hidden(f.chooser, FALSE);
    if (f.action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter,
                                 fileFilterLabel(request.filterLabel, request.pattern).c_str());
        // The pattern is a list split at ';'. For example, "*.pfx;*.p12" gives cut 5, entry
        // "*.pfx" and rest "*.p12", then cut npos, entry "*.p12" and an empty rest. Empty pieces
        // such as those from ";;" are skipped, and an empty pattern shows every file.
        std::string_view patterns = request.pattern;
        if (patterns.empty())
            gtk_file_filter_add_pattern(filter, "*");
        while (!patterns.empty()) {
            std::size_t cut = patterns.find(';');
            std::string entry(patterns.substr(0, cut));
            patterns =
                cut == std::string_view::npos ? std::string_view{} : patterns.substr(cut + 1);
            if (!entry.empty())
                gtk_file_filter_add_pattern(filter, entry.c_str());
        }
        gtk_file_chooser_add_filter(f.chooser, filter);
    }
    // An initial folder that is empty or not a folder falls back to the home folder.
    const std::string folder = !request.initialFolder.empty() && isDirectory(request.initialFolder)
                                   ? request.initialFolder
                                   : g_get_home_dir();
    gtk_file_chooser_set_current_folder(f.chooser, folder.c_str());
    // In save mode the name is typed into the name field. In open mode it is preselected only if
    // it exists in the starting folder. Folder mode ignores it.
    if (!request.fileName.empty()) {
        if (f.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_current_name(f.chooser, request.fileName.c_str());
        } else if (f.action == GTK_FILE_CHOOSER_ACTION_OPEN) {
            std::string path = folder + "/" + request.fileName;
            if (exists(path))
                gtk_file_chooser_select_filename(f.chooser, path.c_str());
        }
    }
    g_signal_connect(chooser, "selection-changed", G_CALLBACK(selectionChanged), &f);
    g_signal_connect(chooser, "file-activated", G_CALLBACK(fileActivated), &f);
    gtk_box_pack_start(dialog.content(), chooser, TRUE, TRUE, 0);

    GtkWidget* row = Dialog::buttonRow();
    GtkWidget* cancel = dialog.addButton(row, dialog.text(TextId::Cancel),
                                         [&] { dialog.finish(Outcome::Cancelled); });
    GtkWidget* ok = dialog.addButton(row, dialog.text(acceptText), [&] { accept(f); });
    gtk_box_pack_start(dialog.content(), row, FALSE, FALSE, 0);
    // Enter therefore goes through accept, with the same checks as a click.
    dialog.setDefaultButton(ok);
    registerTestWidget("ok", ok);
    registerTestWidget("cancel", cancel);
    return dialog.run();
}

} // namespace kelvane::dialog::program
