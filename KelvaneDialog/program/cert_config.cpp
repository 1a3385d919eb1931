// The certificate configuration dialog: the user ID (read-only), the folder
// of the PKCS#12 signing file with a folder chooser, the file's password and
// the password mode. The caller checks the file afterwards; the dialog only
// insists on a folder.
#include <array>
#include <sys/stat.h>

#include "common.h"

namespace kelvane::dialog::program {

namespace {

// State shared by runCertConfig, browse, chooserAnswered and accept. It lives on runCertConfig's
// stack, and its address is what the signal handlers receive.
struct CertConfig {
    Dialog* dialog = nullptr;
    GtkEntry* folder = nullptr;
    GtkEntry* password = nullptr;
    // The radio buttons in the order stored, first use, every use. Slot i stands for mode
    // kCertModeStored + i, and both the setup loop and accept rely on that mapping.
    std::array<GtkWidget*, 3> modes{};
    // The open folder chooser, if any; it goes with the dialog.
    GtkWidget* chooser = nullptr;
};

// True only when the path is non-null, non-empty and names a directory that stat can reach.
// Because stat follows symbolic links, a link to a folder counts as a folder.
bool isDirectory(const char* path) {
    struct stat st;
    return path != nullptr && path[0] != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A label aligned to the left edge of its grid cell.
GtkWidget* label(const char* text) {
    GtkWidget* widget = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(widget), 0.0f);
    return widget;
}

// Handles every chooser answer, including Cancel and closing the chooser window. Only an accepted
// answer changes the folder entry. In every case the handler drops the chooser's test names,
// clears c->chooser so the next Browse builds a new chooser, and destroys it.
void chooserAnswered(GtkDialog* chooser, gint response, gpointer data) {
    auto* c = static_cast<CertConfig*>(data);
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        // Nothing marked: the folder the chooser shows is the one meant.
        if (path == nullptr)
            path = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        if (path != nullptr)
            gtk_entry_set_text(c->folder, path);
        // g_free accepts null, so the case with no path needs no separate check.
        g_free(path);
    }
    // The names are dropped before the destroy, so the geometry timer never reads the chooser's
    // buttons after they are gone.
    forgetTestWidgets("chooser:");
    c->chooser = nullptr;
    gtk_widget_destroy(GTK_WIDGET(chooser));
}

// A second click on Browse raises the chooser that is already open instead of making another. A
// new chooser starts in the typed folder when that folder exists, and otherwise in the home
// directory: a typed "/nonexistent" opens at home.
void browse(CertConfig& c) {
    if (c.chooser != nullptr) {
        gtk_window_present(GTK_WINDOW(c.chooser));
        return;
    }
    Dialog& dialog = *c.dialog;
    // Answered through a signal, not a nested loop, so that the countdown
    // can still end the whole dialog while the chooser is open.
    c.chooser = gtk_file_chooser_dialog_new(dialog.text(TextId::SelectFolder), dialog.window(),
                                            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                            dialog.text(TextId::Cancel), GTK_RESPONSE_CANCEL,
                                            dialog.text(TextId::Ok), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(c.chooser);
    // Allows only local folders, one at a time, and no new folders from inside the chooser.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_create_folders(chooser, FALSE);
    const char* typed = gtk_entry_get_text(c.folder);
    gtk_file_chooser_set_current_folder(chooser, isDirectory(typed) ? typed : g_get_home_dir());
    // The chooser is modal and kept above, so it stays in front of the dialog, which is itself
    // kept above. It is also destroyed together with the dialog window.
    gtk_window_set_modal(GTK_WINDOW(c.chooser), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(c.chooser), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(c.chooser), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(c.chooser), 680, 460);
    // Enter inside the chooser accepts.
    gtk_dialog_set_default_response(GTK_DIALOG(c.chooser), GTK_RESPONSE_ACCEPT);
    g_signal_connect(c.chooser, "response", G_CALLBACK(chooserAnswered), &c);
    // Both names share the "chooser:" prefix, so a single forgetTestWidgets call drops them.
    registerTestWidget("chooser:ok", gtk_dialog_get_widget_for_response(GTK_DIALOG(c.chooser),
                                                                        GTK_RESPONSE_ACCEPT));
    registerTestWidget("chooser:cancel", gtk_dialog_get_widget_for_response(GTK_DIALOG(c.chooser),
                                                                            GTK_RESPONSE_CANCEL));
    gtk_widget_show_all(c.chooser);
}

// OK handler. An empty folder leaves the dialog open and the answer unchanged. Otherwise the
// folder, the password cut on a UTF-8 boundary, and the mode are written into the answer before
// the dialog finishes as accepted.
void accept(CertConfig& c) {
    const std::string_view folder(gtk_entry_get_text(c.folder));
    // A folder the record cannot hold is no answer either.
    if (folder.empty() || folder.size() > kMaxCertFolderBytes)
        return;
    DialogAnswer& answer = c.dialog->answer();
    answer.folder.assign(folder);
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(c.password);
    // The byte count comes from the buffer, so the view covers the whole text.
    const std::string_view typed(gtk_entry_buffer_get_text(buffer),
                                 gtk_entry_buffer_get_bytes(buffer));
    // Clears the answer's old password before the new one is appended.
    answer.password.wipe();
    answer.password.append(typed.data(), utf8PrefixLength(typed, kMaxCertPasswordBytes));
    // The entry's copy of the password is deleted as soon as it has been taken.
    gtk_entry_buffer_delete_text(buffer, 0, -1);
    // This value is kept when no button reads as active. Otherwise the active button's index gives
    // the mode: the third button (i = 2) gives kCertModeStored + 2.
    answer.passwordMode = kCertModeFirstUse;
    for (std::size_t i = 0; i < c.modes.size(); ++i)
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c.modes[i])))
            answer.passwordMode = kCertModeStored + static_cast<int>(i);
    c.dialog->finish(Outcome::Accepted);
}

} // namespace

DialogAnswer runCertConfig(const DialogRequest& request, int language) {
    Dialog dialog(request, language, dialogText(TextId::CertConfigTitle, language));
    CertConfig c;
    c.dialog = &dialog;
    gtk_window_set_modal(dialog.window(), TRUE);
    gtk_window_set_resizable(dialog.window(), FALSE);
    gtk_window_set_default_size(dialog.window(), 480, -1);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);

    // The user ID is shown for reading only; nothing reads it back.
    GtkEntry* userId = GTK_ENTRY(gtk_entry_new());
    gtk_entry_set_text(userId, request.userId.c_str());
    gtk_editable_set_editable(GTK_EDITABLE(userId), FALSE);
    gtk_widget_set_hexpand(GTK_WIDGET(userId), TRUE);
    gtk_grid_attach(GTK_GRID(grid), label(dialog.text(TextId::UserId)), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(userId), 1, 0, 2, 1);
    registerTestWidget("userId", GTK_WIDGET(userId));

    c.folder = GTK_ENTRY(gtk_entry_new());
    gtk_entry_set_text(c.folder, request.folder.c_str());
    // GTK counts this limit in characters, so text with multi-byte characters can still exceed the
    // byte limit. accept therefore checks the byte size again.
    gtk_entry_set_max_length(c.folder, kMaxCertFolderBytes);
    // Enter here presses the default button, OK.
    gtk_entry_set_activates_default(c.folder, TRUE);
    gtk_widget_set_hexpand(GTK_WIDGET(c.folder), TRUE);
    GtkWidget* browseButton = gtk_button_new_with_label(dialog.text(TextId::Browse));
    // The unary + turns the captureless lambda into a plain function pointer that G_CALLBACK
    // accepts.
    g_signal_connect(browseButton, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                         browse(*static_cast<CertConfig*>(data));
                     }),
                     &c);
    gtk_grid_attach(GTK_GRID(grid), label(dialog.text(TextId::CertFolder)), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(c.folder), 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), browseButton, 2, 1, 1, 1);
    registerTestWidget("folder", GTK_WIDGET(c.folder));
    registerTestWidget("browse", browseButton);

    c.password = GTK_ENTRY(gtk_entry_new());
    gtk_entry_set_visibility(c.password, FALSE);
    gtk_entry_set_invisible_char(c.password, '*');
    // This limit is also counted in characters; accept cuts the password by bytes with
    // utf8PrefixLength.
    gtk_entry_set_max_length(c.password, kMaxCertPasswordBytes);
    gtk_entry_set_activates_default(c.password, TRUE);
    gtk_entry_set_input_purpose(c.password, GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_buffer_set_text(gtk_entry_get_buffer(c.password), request.password.c_str(), -1);
    gtk_grid_attach(GTK_GRID(grid), label(dialog.text(TextId::CertPassword)), 0, 2, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(c.password), 1, 2, 2, 1);
    registerTestWidget("password", GTK_WIDGET(c.password));
    // The wiper holds its own reference to the buffer, so it can clear the text after the entry
    // and the window are gone. It releases the reference once it has run.
    addWiper([buffer = GTK_ENTRY_BUFFER(g_object_ref(gtk_entry_get_buffer(c.password)))] {
        // The buffer overwrites what it deletes.
        gtk_entry_buffer_delete_text(buffer, 0, -1);
        g_object_unref(buffer);
    });
    gtk_box_pack_start(dialog.content(), grid, FALSE, FALSE, 0);

    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* modes = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_set_border_width(GTK_CONTAINER(modes), 8);
    const TextId modeTexts[] = {TextId::ModeStored, TextId::ModeFirstUse, TextId::ModeEveryUse};
    GSList* group = nullptr;
    for (std::size_t i = 0; i < c.modes.size(); ++i) {
        // Each new button joins the group of the one before it; the first button starts the group
        // from null.
        GtkWidget* radio = gtk_radio_button_new_with_label(group, dialog.text(modeTexts[i]));
        group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(radio));
        const int mode = kCertModeStored + static_cast<int>(i);
        // Only the button whose mode equals request.passwordMode is asked to be active.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radio), mode == request.passwordMode);
        gtk_box_pack_start(GTK_BOX(modes), radio, FALSE, FALSE, 0);
        // The test name carries the mode number, for example "mode:" followed by kCertModeStored +
        // 1 for the first-use button.
        registerTestWidget("mode:" + std::to_string(mode), radio);
        c.modes[i] = radio;
    }
    gtk_container_add(GTK_CONTAINER(frame), modes);
    gtk_box_pack_start(dialog.content(), frame, FALSE, FALSE, 0);

    GtkWidget* row = Dialog::buttonRow();
    // OK calls accept, which may leave the dialog open; Cancel always ends it.
    const Dialog::OkCancel buttons = dialog.addOkCancel(row, [&] { accept(c); });
    gtk_box_pack_start(dialog.content(), row, FALSE, FALSE, 0);
    dialog.setDefaultButton(buttons.ok);
    // Focus goes to the folder when the request gave none, and to the password otherwise.
    gtk_widget_grab_focus(GTK_WIDGET(request.folder.empty() ? c.folder : c.password));

    DialogAnswer answer = dialog.run();
    // A chooser can still be open when the countdown or a close ends the dialog, because run()
    // only hides the window. It is destroyed here, and its names are dropped, before c goes out of
    // scope.
    if (c.chooser != nullptr) {
        forgetTestWidgets("chooser:");
        gtk_widget_destroy(c.chooser);
        c.chooser = nullptr;
    }
    return answer;
}

} // namespace kelvane::dialog::program
