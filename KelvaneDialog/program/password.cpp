// The plain password box: a prompt, a hidden field, OK and Cancel.
#include "common.h"

namespace kelvane::dialog::program {

DialogAnswer runPassword(const DialogRequest& request, int language) {
    Dialog dialog(request, language, dialogText(TextId::PasswordTitle, language));
    gtk_window_set_resizable(dialog.window(), FALSE);
    gtk_window_set_default_size(dialog.window(), 374, -1);

    GtkWidget* frame = gtk_frame_new(nullptr);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(inner), 8);
    GtkWidget* prompt = gtk_label_new(dialog.text(TextId::PasswordPrompt));
    gtk_label_set_xalign(GTK_LABEL(prompt), 0.0f);
    gtk_box_pack_start(GTK_BOX(inner), prompt, FALSE, FALSE, 0);
    GtkEntry* entry = GTK_ENTRY(gtk_entry_new());
    gtk_entry_set_visibility(entry, FALSE);
    gtk_entry_set_invisible_char(entry, '*');
    gtk_entry_set_max_length(entry, kMaxPasswordBytes);
    gtk_entry_set_activates_default(entry, TRUE);
    gtk_entry_set_input_purpose(entry, GTK_INPUT_PURPOSE_PASSWORD);
    gtk_box_pack_start(GTK_BOX(inner), GTK_WIDGET(entry), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(frame), inner);
    gtk_box_pack_start(dialog.content(), frame, TRUE, TRUE, 0);
    registerTestWidget("field", GTK_WIDGET(entry));
    addWiper([buffer = GTK_ENTRY_BUFFER(g_object_ref(gtk_entry_get_buffer(entry)))] {
        gtk_entry_buffer_delete_text(buffer, 0, -1);
        g_object_unref(buffer);
    });

    GtkWidget* row = Dialog::buttonRow();
    const Dialog::OkCancel buttons = dialog.addOkCancel(row, [&] { dialog.acceptPassword(entry); });
    gtk_box_pack_start(dialog.content(), row, FALSE, FALSE, 0);
    dialog.setDefaultButton(buttons.ok);
    gtk_widget_grab_focus(GTK_WIDGET(entry));
    return dialog.run();
}

} // namespace kelvane::dialog::program
