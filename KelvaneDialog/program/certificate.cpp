// One certificate under a message: OK, Cancel, and its details on request.
#include "common.h"

namespace kelvane::dialog::program {

// Shows the request's message in a read-only, word-wrapped text view. A details button sits on the
// left and OK and Cancel on the right. Only the first entry of request.certificates is used, and
// front() needs at least one.
DialogAnswer runShowCertificate(const DialogRequest& request, int language) {
    Dialog dialog(request, language, dialogText(TextId::CertificateTitle, language));
    gtk_window_set_default_size(dialog.window(), 460, 260);
    const CertificateEntry& certificate = request.certificates.front();

    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    // No horizontal scrollbar: long lines wrap, and only vertical scrolling appears, when needed.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), request.message.c_str(),
                             -1);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    // The message area is at least 150 pixels high and takes any extra height the window gets.
    gtk_widget_set_size_request(scroll, -1, 150);
    gtk_box_pack_start(dialog.content(), scroll, TRUE, TRUE, 0);

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* left = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* right = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(outer), left, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(outer), right, FALSE, FALSE, 0);
    // The details button opens a child window and leaves this dialog running. The lambdas capture
    // dialog and certificate by reference, and both live until run() returns.
    dialog.addButton(left, dialog.text(TextId::ViewCertificate),
                     [&] { showCertificateDetails(dialog, certificate); });
    const Dialog::OkCancel buttons =
        dialog.addOkCancel(right, [&] { dialog.finish(Outcome::Accepted); });
    gtk_box_pack_start(dialog.content(), outer, FALSE, FALSE, 0);
    dialog.setDefaultButton(buttons.ok);
    gtk_widget_grab_focus(buttons.ok);
    return dialog.run();
}

} // namespace kelvane::dialog::program
