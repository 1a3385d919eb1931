// Message boxes, the consent an unknown web origin needs, and the
// confirmation before a certificate joins a Root store.
#include <cstdarg>
#include <optional>

#include "common.h"
#include "kelvane/plain_origin.h"
#include "kelvane_dialog/origin.h"

namespace kelvane::dialog::program {

namespace {

// Info, and any value the switch does not name, fall through to the information icon.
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
    // The icon is held at the top, so a long text grows downward beside it instead of centring the
    // icon.
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
    gtk_box_pack_start(dialog.content(), row, TRUE, TRUE, 0);
    return GTK_BOX(column);
}

// The text wraps at words, and inside a word too long to fit, so an unbroken path cannot widen the
// dialog past widthChars. It stays selectable for copying, but taking away its focus keeps Tab and
// the first focus on the buttons.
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

// The dialog has one or two buttons as request.buttons says. The answer names the button that was
// used and the outcome.
DialogAnswer runMessage(const DialogRequest& request, int language) {
    Dialog dialog(request, language, "MZTKelvane");
    gtk_window_set_resizable(dialog.window(), FALSE);
    GtkBox* column = iconAndColumn(dialog, iconName(request.icon));
    gtk_box_pack_start(column, wrappedLabel(request.text, 50), TRUE, TRUE, 0);

    GtkWidget* row = Dialog::buttonRow();
    // The button name is stored before finish, so the answer carries it.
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
    // Closing the window counts as the negative choice: "no" for YesNo and "cancel" otherwise,
    // even in an Ok-only box. The outcome is Closed, so the caller can tell this from a click.
    dialog.onClose([&] {
        dialog.answer().button = request.buttons == MessageButtons::YesNo ? "no" : "cancel";
        dialog.finish(Outcome::Closed);
    });
    gtk_box_pack_start(dialog.content(), row, FALSE, FALSE, 0);
    dialog.setDefaultButton(first);
    gtk_widget_grab_focus(first);
    // The affirmative button is registered as "ok" whatever its label says.
    registerTestWidget("ok", first);
    if (second != nullptr)
        registerTestWidget("cancel", second);
    return dialog.run();
}

namespace {

// One line that never grows the dialog: a long text is cut in the middle,
// where both its start and its end stay readable.
GtkWidget* oneLineLabel(const std::string& markup) {
    GtkWidget* label = gtk_label_new(nullptr);
    // The markup is used as given; callers build it with escapedMarkup, so only the tags of the
    // format take effect.
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
    // At least 30 characters wide and at most 50; past that the middle is replaced by an ellipsis.
    gtk_label_set_width_chars(GTK_LABEL(label), 30);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

// G_GNUC_PRINTF makes the compiler check arguments against the format. g_markup_vprintf_escaped
// escapes each argument but not the format itself, so the format's tags remain markup while the
// origin's parts are shown only as text.
std::string escapedMarkup(const char* format, ...) G_GNUC_PRINTF(1, 2);
std::string escapedMarkup(const char* format, ...) {
    va_list args;
    va_start(args, format);
    gchar* text = g_markup_vprintf_escaped(format, args);
    va_end(args);
    std::string result(text);
    g_free(text);
    return result;
}

} // namespace

// Asks whether an origin may use the service, always or this once, or denies it. Granting is
// possible only for an origin of the plain form.
DialogAnswer runOriginConsent(const DialogRequest& request, int language) {
    Dialog dialog(request, language, dialogText(TextId::ConsentTitle, language));
    gtk_window_set_resizable(dialog.window(), FALSE);
    GtkBox* column = iconAndColumn(dialog, "dialog-question");
    gtk_box_pack_start(column, wrappedLabel(dialog.text(TextId::ConsentText), 50), FALSE, FALSE, 0);
    // Only an origin of the plain form scheme://host[:port] is shown as one,
    // host in bold; anything else (line breaks, direction overrides, user
    // names, paths) could read like another site, so it cannot be allowed
    // and is shown only as escaped characters under a refusal.
    const std::optional<kelvane::PlainOrigin> origin = kelvane::parsePlainOrigin(request.origin);
    const bool plain = origin.has_value();
    if (plain) {
        // A port is shown after the host with its colon, so 8443 reads ":8443". An origin without
        // a port adds nothing.
        std::string port = origin->port.empty() ? std::string() : ":" + origin->port;
        gtk_box_pack_start(
            column,
            oneLineLabel(escapedMarkup("<big>%s://<b>%s</b>%s</big>", origin->scheme.c_str(),
                                       origin->host.c_str(), port.c_str())),
            FALSE, FALSE, 0);
    } else {
        GtkWidget* refusal = wrappedLabel(dialog.text(TextId::ConsentRefused), 50);
        gtk_label_set_selectable(GTK_LABEL(refusal), FALSE);
        gtk_box_pack_start(column, refusal, FALSE, FALSE, 0);
        gtk_box_pack_start(
            column,
            oneLineLabel(escapedMarkup("<tt>%s</tt>", escapedOriginLine(request.origin).c_str())),
            FALSE, FALSE, 0);
    }

    GtkWidget* row = Dialog::buttonRow();
    // The handler refuses a grant for an origin that is not plain, even if a click reaches it
    // despite the greyed buttons. Deny always works and ends as Cancelled; either grant ends as
    // Accepted. plain is captured by value.
    auto consent = [&, plain](Consent c) {
        if (c != Consent::Deny && !plain)
            return;
        dialog.answer().consent = c;
        dialog.finish(c == Consent::Deny ? Outcome::Cancelled : Outcome::Accepted);
    };
    GtkWidget* always =
        dialog.addButton(row, dialog.text(TextId::AllowAlways), [&] { consent(Consent::Always); });
    GtkWidget* once =
        dialog.addButton(row, dialog.text(TextId::AllowOnce), [&] { consent(Consent::Once); });
    GtkWidget* deny =
        dialog.addButton(row, dialog.text(TextId::Deny), [&] { consent(Consent::Deny); });
    // Both grant buttons are greyed out unless the origin is plain.
    gtk_widget_set_sensitive(always, plain);
    gtk_widget_set_sensitive(once, plain);
    gtk_box_pack_start(dialog.content(), row, FALSE, FALSE, 0);
    // Enter must not grant anything by accident.
    dialog.setDefaultButton(deny);
    gtk_widget_grab_focus(deny);
    registerTestWidget("always", always);
    registerTestWidget("once", once);
    // The deny button is registered as "cancel" for tests.
    registerTestWidget("cancel", deny);
    return dialog.run();
}

DialogAnswer runRootConfirm(const DialogRequest& request, int language) {
    Dialog dialog(request, language, dialogText(TextId::RootTitle, language));
    gtk_window_set_resizable(dialog.window(), FALSE);
    // request.certificates must hold at least one entry; only the first is shown.
    const CertificateEntry& c = request.certificates.front();
    GtkBox* column = iconAndColumn(dialog, "dialog-warning");
    gtk_box_pack_start(column, wrappedLabel(dialog.text(TextId::RootText), 60), FALSE, FALSE, 0);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    // The rows refer to strings of the request and the certificate, which outlive this loop. The
    // values go into plain-text labels, so they need no escaping.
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
        // The translated field name is escaped before it is wrapped in bold, so an '&' or '<' in a
        // translation cannot break the markup.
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
    // No is the default and holds the focus, so Enter alone never adds a certificate to a Root
    // store.
    dialog.setDefaultButton(no);
    gtk_widget_grab_focus(no);
    // Yes is registered as "ok" and No as "cancel", under the same names the other dialogs use.
    registerTestWidget("ok", yes);
    registerTestWidget("cancel", no);
    return dialog.run();
}

} // namespace kelvane::dialog::program
