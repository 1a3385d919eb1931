// Message boxes, the consent an unknown web origin needs, and the
// confirmation before a certificate joins a Root store.
#include "common.h"

namespace kelvane::dialog::program {

namespace {

const char* iconName(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Warning:
        return "dialog-warning";
    case MessageIcon::Error:
        return "dialog-error";
    case MessageIcon::Question:
        return "dialog-question";
    case MessageIcon::Info:
        break;
    }
    return "dialog-information";
}

// An icon beside a column of content; returns the column.
GtkBox* iconAndColumn(Dialog& dialog, const char* icon) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
    gtk_box_pack_start(dialog.content(), row, TRUE, TRUE, 0);
    return GTK_BOX(column);
}

GtkWidget* wrappedLabel(const std::string& text, int widthChars) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), widthChars);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_selectable(GTK_LABEL(label), TRUE);
    gtk_widget_set_can_focus(label, FALSE);
    return label;
}

} // namespace

DialogAnswer runMessage(const DialogRequest& request, int language) {
    Dialog dialog(request, language, "MZTKelvane");
    gtk_window_set_resizable(dialog.window(), FALSE);
    GtkBox* column = iconAndColumn(dialog, iconName(request.icon));
    gtk_box_pack_start(column, wrappedLabel(request.text, 50), TRUE, TRUE, 0);

    GtkWidget* row = Dialog::buttonRow();
    auto choose = [&](const char* button, Outcome outcome) {
        dialog.answer().button = button;
        dialog.finish(outcome);
    };
    GtkWidget* first = nullptr;
    GtkWidget* second = nullptr;
    switch (request.buttons) {
    case MessageButtons::Ok:
        first = dialog.addButton(row, dialog.text(TextId::Ok),
                                 [&] { choose("ok", Outcome::Accepted); });
        break;
    case MessageButtons::OkCancel:
        first = dialog.addButton(row, dialog.text(TextId::Ok),
                                 [&] { choose("ok", Outcome::Accepted); });
        second = dialog.addButton(row, dialog.text(TextId::Cancel),
                                  [&] { choose("cancel", Outcome::Cancelled); });
        break;
    case MessageButtons::YesNo:
        first = dialog.addButton(row, dialog.text(TextId::Yes),
                                 [&] { choose("yes", Outcome::Accepted); });
        second = dialog.addButton(row, dialog.text(TextId::No),
                                  [&] { choose("no", Outcome::Cancelled); });
        break;
    }
    dialog.onClose([&] {
        dialog.answer().button = request.buttons == MessageButtons::YesNo ? "no" : "cancel";
        dialog.finish(Outcome::Closed);
    });
    gtk_box_pack_start(dialog.content(), row, FALSE, FALSE, 0);
    gtk_widget_set_can_default(first, TRUE);
    gtk_window_set_default(dialog.window(), first);
    gtk_widget_grab_focus(first);
    registerTestWidget("ok", first);
    if (second != nullptr)
        registerTestWidget("cancel", second);
    return dialog.run();
}

DialogAnswer runOriginConsent(const DialogRequest& request, int language) {
    Dialog dialog(request, language, dialogText(TextId::ConsentTitle, language));
    gtk_window_set_resizable(dialog.window(), FALSE);
    GtkBox* column = iconAndColumn(dialog, "dialog-question");
    gtk_box_pack_start(column, wrappedLabel(dialog.text(TextId::ConsentText), 50), FALSE, FALSE, 0);
    // The origin stands out and is shown whole, exactly as the page sent it.
    GtkWidget* origin = gtk_label_new(nullptr);
    std::string markup = "<big><b>" + markupEscape(request.origin) + "</b></big>";
    gtk_label_set_markup(GTK_LABEL(origin), markup.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(origin), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(origin), PANGO_WRAP_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(origin), 50);
    gtk_label_set_xalign(GTK_LABEL(origin), 0.0f);
    gtk_box_pack_start(column, origin, FALSE, FALSE, 0);

    GtkWidget* row = Dialog::buttonRow();
    auto consent = [&](Consent c) {
        dialog.answer().consent = c;
        dialog.finish(c == Consent::Deny ? Outcome::Cancelled : Outcome::Accepted);
    };
    GtkWidget* always =
        dialog.addButton(row, dialog.text(TextId::AllowAlways), [&] { consent(Consent::Always); });
    GtkWidget* once =
        dialog.addButton(row, dialog.text(TextId::AllowOnce), [&] { consent(Consent::Once); });
    GtkWidget* deny =
        dialog.addButton(row, dialog.text(TextId::Deny), [&] { consent(Consent::Deny); });
    gtk_box_pack_start(dialog.content(), row, FALSE, FALSE, 0);
    // Enter must not grant anything by accident.
    gtk_widget_set_can_default(deny, TRUE);
    gtk_window_set_default(dialog.window(), deny);
    gtk_widget_grab_focus(deny);
    registerTestWidget("always", always);
    registerTestWidget("once", once);
    registerTestWidget("cancel", deny);
    return dialog.run();
}

DialogAnswer runRootConfirm(const DialogRequest& request, int language) {
    Dialog dialog(request, language, dialogText(TextId::RootTitle, language));
    gtk_window_set_resizable(dialog.window(), FALSE);
    const CertificateEntry& c = request.certificates.front();
    GtkBox* column = iconAndColumn(dialog, "dialog-warning");
    gtk_box_pack_start(column, wrappedLabel(dialog.text(TextId::RootText), 60), FALSE, FALSE, 0);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    const struct {
        TextId label;
        const std::string& value;
    } rows[] = {
        {TextId::Subject, c.subject},     {TextId::Issuer, c.issuer},
        {TextId::NotBefore, c.notBefore}, {TextId::NotAfter, c.notAfter},
        {TextId::SerialNumber, c.serial}, {TextId::Thumbprint, request.thumbprint},
    };
    int top = 0;
    for (const auto& r : rows) {
        GtkWidget* name = gtk_label_new(nullptr);
        std::string markup = "<b>" + markupEscape(dialog.text(r.label)) + "</b>";
        gtk_label_set_markup(GTK_LABEL(name), markup.c_str());
        gtk_label_set_xalign(GTK_LABEL(name), 0.0f);
        gtk_widget_set_valign(name, GTK_ALIGN_START);
        gtk_grid_attach(GTK_GRID(grid), name, 0, top, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), wrappedLabel(r.value, 48), 1, top, 1, 1);
        ++top;
    }
    gtk_box_pack_start(column, grid, FALSE, FALSE, 0);

    GtkWidget* row = Dialog::buttonRow();
    GtkWidget* yes =
        dialog.addButton(row, dialog.text(TextId::Yes), [&] { dialog.finish(Outcome::Accepted); });
    GtkWidget* no =
        dialog.addButton(row, dialog.text(TextId::No), [&] { dialog.finish(Outcome::Cancelled); });
    gtk_box_pack_start(dialog.content(), row, FALSE, FALSE, 0);
    gtk_widget_set_can_default(no, TRUE);
    gtk_window_set_default(dialog.window(), no);
    gtk_widget_grab_focus(no);
    registerTestWidget("ok", yes);
    registerTestWidget("cancel", no);
    return dialog.run();
}

} // namespace kelvane::dialog::program
