/*
 * Gives every dialog window of the program its common frame and process-wide helpers. The
 * constructor builds a centred, kept-above window whose answer starts as a system failure. Dialog
 * code then fills content() and adds buttons, and run() shows the window and spins gtk_main until
 * finish() quits it. A one-second timer drives the countdown, and closing the window or pressing
 * Escape goes through deleted(). Alongside the class live two process-wide lists: the wipers run
 * after the answer, and the widget names that writeTestGeometry reports.
 */
#include "common.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "kelvane_dialog/rules.h"
#include "platform/atomic_file.h"

namespace kelvane::dialog::program {

namespace {

// Function-local static, created on first use and shared by every dialog in the process.
std::vector<std::function<void()>>& wipers() {
    static std::vector<std::function<void()>> list;
    return list;
}

// Ordered by name; registering a name again replaces the earlier widget.
std::map<std::string, GtkWidget*>& testWidgets() {
    static std::map<std::string, GtkWidget*> widgets;
    return widgets;
}

// Trampoline for addButton: data is the heap std::function passed to g_signal_connect_data.
void callFunction(GtkWidget*, gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
}

// Destroy notify for that connection; it frees the std::function when the handler goes, for
// example with its button.
void deleteFunction(gpointer data, GClosure*) {
    delete static_cast<std::function<void()>*>(data);
}

const char* kStyles = R"css(
window.kelvane-dialog { background-image: linear-gradient(to bottom, #e8eef7, #ffffff 40%); }
window.kelvane-logo-30051 { background-image: linear-gradient(to bottom, #e6f2e8, #ffffff 40%); }
window.kelvane-logo-30052 { background-image: linear-gradient(to bottom, #f7eee4, #ffffff 40%); }
.kelvane-caption { font-weight: bold; }
.kelvane-countdown { color: #555555; font-size: smaller; }
window.kelvane-pinpad { background-image: linear-gradient(to bottom, #2c4a78, #1b2f4f); }
.kelvane-pinpad label.kelvane-notice { color: #ffffff; }
.kelvane-pinpad label.kelvane-countdown { color: #dddddd; }
.kelvane-pinpad checkbutton label { color: #ffffff; }
button.kelvane-digit { background-image: none; background-color: #3f6fb5; color: #ffffff;
                       min-width: 30px; font-weight: bold; }
button.kelvane-digit label { color: #ffffff; }
button.kelvane-letter { background-image: none; background-color: #f2f2f2; min-width: 24px; }
button.kelvane-letter label { color: #000000; }
button.kelvane-digit:hover label, button.kelvane-letter:hover label { color: rgb(250, 0, 0); }
entry.kelvane-readonly { background-color: #ffffff; }
)css";

} // namespace

void addWiper(std::function<void()> wiper) {
    wipers().push_back(std::move(wiper));
}

// Each wiper runs once, and the list is emptied afterwards, so a second call does nothing.
void runWipers() {
    for (auto& wiper : wipers())
        wiper();
    wipers().clear();
}

void registerTestWidget(const std::string& name, GtkWidget* widget) {
    testWidgets()[name] = widget;
}

// rfind(prefix, 0) only matches at position 0, so this is a prefix test: "chooser:ok" matches
// "chooser:", but "ok" does not. erase returns the next iterator, which keeps the loop valid while
// removing.
void forgetTestWidgets(const std::string& prefix) {
    auto& widgets = testWidgets();
    for (auto it = widgets.begin(); it != widgets.end();)
        it = it->first.rfind(prefix, 0) == 0 ? widgets.erase(it) : std::next(it);
}

// Unmapped widgets and widgets whose toplevel has no GdkWindow are skipped. Each place is the
// toplevel's screen origin plus the widget's offset inside it: an origin of (100, 50) and an
// offset of (20, 30) give "ok 120 80 width height".
void writeTestGeometry() {
    const char* path = std::getenv("MZTKELVANE_DIALOG_TEST_GEOMETRY");
    if (path == nullptr || path[0] == '\0')
        return;
    std::string text;
    for (const auto& [name, widget] : testWidgets()) {
        if (!gtk_widget_get_mapped(widget))
            continue;
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        GdkWindow* topWindow = gtk_widget_get_window(top);
        if (topWindow == nullptr)
            continue;
        int x = 0, y = 0, originX = 0, originY = 0;
        if (!gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y))
            continue;
        gdk_window_get_origin(topWindow, &originX, &originY);
        GtkAllocation a;
        gtk_widget_get_allocation(widget, &a);
        // snprintf cuts a line that would exceed 512 bytes, so an overlong name cannot overrun the
        // buffer.
        char line[512];
        std::snprintf(line, sizeof line, "%s %d %d %d %d\n", name.c_str(), originX + x, originY + y,
                      a.width, a.height);
        text += line;
    }
    // Replaced whole, so that a test reading it never sees half a file. A
    // file that cannot be written only leaves the test without places.
    (void)qo::platform::replaceFileContents(path, text, 0600);
}

// Copies the escaped text from GLib into a std::string and frees GLib's copy.
std::string markupEscape(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    std::string result(escaped);
    g_free(escaped);
    return result;
}

// Applies kStyles to the default screen at application priority. A CSS parse error is not
// reported, because no GError is passed. The screen holds its own reference, so the local one is
// dropped.
void installStyles() {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kStyles, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                              GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

Dialog::Dialog(const DialogRequest& request, int language, const char* ownTitle)
    : request_(request), language_(language), countdown_(request.timeoutSeconds) {
    // The answer starts as a system failure, so it only carries another status once finish() sets
    // one. Origin consent starts as Deny.
    answer_.kind = request.kind;
    answer_.status = kStatusSystemFailure;
    if (request.kind == DialogKind::OriginConsent)
        answer_.consent = Consent::Deny;
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    // Takes ownership of the window, so the destructor's unref balances this after
    // gtk_widget_destroy.
    g_object_ref_sink(window_);
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                "kelvane-dialog");
    // A title sent in the request wins over the dialog's own title.
    const std::string& title = request.title.empty() ? std::string(ownTitle) : request.title;
    gtk_window_set_title(window_, title.c_str());
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(window_, TRUE);
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_icon_name(window_, "dialog-password");
    gtk_container_set_border_width(GTK_CONTAINER(window_), 10);

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_add(GTK_CONTAINER(window_), outer);
    content_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 8));
    gtk_box_pack_start(GTK_BOX(outer), GTK_WIDGET(content_), TRUE, TRUE, 0);
    countdownLabel_ = GTK_LABEL(gtk_label_new(""));
    gtk_widget_set_halign(GTK_WIDGET(countdownLabel_), GTK_ALIGN_END);
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(countdownLabel_)),
                                "kelvane-countdown");
    gtk_box_pack_end(GTK_BOX(outer), GTK_WIDGET(countdownLabel_), FALSE, FALSE, 0);
    // Fills the countdown line before the first tick, so it is never shown empty.
    showCountdown();

    g_signal_connect(window_, "delete-event", G_CALLBACK(deleted), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(keyPressed), this);
}

// Removes a pending timer first, so tick cannot fire on a destroyed dialog.
Dialog::~Dialog() {
    if (timer_ != 0)
        g_source_remove(timer_);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
}

void Dialog::showCountdown() {
    std::string line =
        std::string(text(TextId::TimeLeft)) + " " + countdownClock(countdown_.remaining());
    gtk_label_set_text(countdownLabel_, line.c_str());
}

// Runs once a second. When countdown_.tick() reports the end, timer_ is zeroed before finish().
// Returning G_SOURCE_REMOVE already removes the source, so finish() must not remove it a second
// time.
gboolean Dialog::tick(gpointer data) {
    auto* self = static_cast<Dialog*>(data);
    if (self->countdown_.tick()) {
        self->timer_ = 0;
        if (self->anyEnd_)
            self->anyEnd_();
        self->finish(Outcome::TimedOut);
        return G_SOURCE_REMOVE;
    }
    self->showCountdown();
    return G_SOURCE_CONTINUE;
}

// Closing the window. If onClose set a hook, that hook alone decides what happens. Otherwise the
// anyEnd hook runs and the dialog finishes as Closed.
gboolean Dialog::deleted(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Dialog*>(data);
    if (self->close_) {
        self->close_();
    } else {
        if (self->anyEnd_)
            self->anyEnd_();
        self->finish(Outcome::Closed);
    }
    return TRUE; // the window goes with the dialog, not before
}

// Escape is handled exactly like closing the window.
gboolean Dialog::keyPressed(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    if (event->keyval == GDK_KEY_Escape) {
        deleted(widget, nullptr, data);
        return TRUE;
    }
    return FALSE;
}

void Dialog::acceptPassword(GtkEntry* entry) {
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(entry);
    const char* text = gtk_entry_buffer_get_text(buffer);
    std::string_view typed(text, gtk_entry_buffer_get_bytes(buffer));
    answer_.password.wipe();
    answer_.password.append(text, utf8PrefixLength(typed, kMaxPasswordBytes));
    finish(Outcome::Accepted);
}

// Only the first call counts; a later one, such as a countdown tick after OK, changes nothing. It
// stops the timer and leaves gtk_main when a loop is running.
void Dialog::finish(Outcome outcome) {
    if (finished_)
        return;
    finished_ = true;
    answer_.status = statusForOutcome(outcome);
    if (timer_ != 0) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    // A dialog may end before its loop runs (a PKCS#12 dialog opened on a
    // file of another type).
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

// A dialog that finished while it was being built returns at once, with no timer and no loop.
// Otherwise the window shows until finish() quits gtk_main. The window is then only hidden; the
// destructor destroys it.
DialogAnswer Dialog::run() {
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    if (finished_)
        return std::move(answer_);
    timer_ = g_timeout_add_seconds(1, tick, this);
    // Tests follow the windows as they move and change.
    const char* geometry = std::getenv("MZTKELVANE_DIALOG_TEST_GEOMETRY");
    guint geometryTimer = 0;
    // Writes every 250 ms, but only when the variable names a file; the timer is removed after the
    // loop.
    if (geometry != nullptr && geometry[0] != '\0')
        geometryTimer = g_timeout_add(
            250,
            [](gpointer) -> gboolean {
                writeTestGeometry();
                return G_SOURCE_CONTINUE;
            },
            nullptr);
    gtk_main();
    if (geometryTimer != 0)
        g_source_remove(geometryTimer);
    gtk_widget_hide(GTK_WIDGET(window_));
    return std::move(answer_);
}

GtkWidget* Dialog::buttonRow() {
    GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(row), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(row), 6);
    return row;
}

// The callback moves into a heap std::function owned by the signal connection and freed by
// deleteFunction.
GtkWidget* Dialog::addButton(GtkWidget* row, const char* label, std::function<void()> onClick) {
    GtkWidget* button = gtk_button_new_with_label(label);
    g_signal_connect_data(button, "clicked", G_CALLBACK(callFunction),
                          new std::function<void()>(std::move(onClick)), deleteFunction,
                          GConnectFlags(0));
    gtk_container_add(GTK_CONTAINER(row), button);
    return button;
}

Dialog::OkCancel Dialog::addOkCancel(GtkWidget* row, std::function<void()> onOk) {
    OkCancel buttons;
    buttons.ok = addButton(row, text(TextId::Ok), std::move(onOk));
    buttons.cancel = addButton(row, text(TextId::Cancel), [this] { finish(Outcome::Cancelled); });
    registerTestWidget("ok", buttons.ok);
    registerTestWidget("cancel", buttons.cancel);
    return buttons;
}

void Dialog::setDefaultButton(GtkWidget* button) {
    // GTK takes a default widget only once it has been allowed to be default.
    gtk_widget_set_can_default(button, TRUE);
    gtk_window_set_default(window_, button);
}

GtkWindow* Dialog::childWindow(const char* title, int width, int height) {
    GtkWindow* child = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(child, title);
    gtk_window_set_transient_for(child, window_);
    gtk_window_set_destroy_with_parent(child, TRUE);
    gtk_window_set_modal(child, TRUE);
    gtk_window_set_keep_above(child, TRUE);
    gtk_window_set_position(child, GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(child, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_default_size(child, width, height);
    // Escape here destroys only the child window, never the dialog.
    g_signal_connect(child, "key-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventKey* event, gpointer) -> gboolean {
                         if (event->keyval != GDK_KEY_Escape)
                             return FALSE;
                         gtk_widget_destroy(w);
                         return TRUE;
                     }),
                     nullptr);
    return child;
}

} // namespace kelvane::dialog::program
