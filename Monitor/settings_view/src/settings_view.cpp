// The settings window in GTK 3. Every text from the settings goes into a
// label as plain text (gtk_label_set_text, never markup), so an origin that
// holds markup or control characters shows as what it is.
#include "kelvane_monitor/settings_view.h"

#include <gtk/gtk.h>
#include <string>

#include "settings_model.h"
#include "settings_view_testing.h"

namespace kelvane_monitor {

namespace {

using settings_view::SiteRow;
using settings_view::ViewTexts;

// State of the one open window; showSettingsView creates it and onDestroyed deletes it when GTK
// destroys the window.
struct View {
    GtkWidget* window = nullptr;
    // content is the whole inner box, destroyed and rebuilt on a language change; list, status and
    // logSwitch point inside it and are replaced with it.
    GtkWidget* content = nullptr;
    GtkWidget* list = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* logSwitch = nullptr;
    SettingsViewHooks hooks;
    // Set while the code itself moves the switch, so onLogSwitched does not treat that move as a
    // user request.
    bool updatingSwitch = false;
};

View* gView = nullptr; // the open window; GTK main thread only
// English (2) until setSettingsViewLanguage picks another language.
int gLanguage = 2;

// Key under which each Remove button carries its own copy of the stored origin.
const char kOriginKey[] = "kelvane-origin";

const ViewTexts& texts() {
    return settings_view::viewTexts(gLanguage);
}

// Markup is turned off and the text set as plain text, so tags or entities in stored origins
// appear literally.
GtkWidget* plainLabel(const std::string& text) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

void fillList();

// The origin is read from the clicked button rather than from a row, so the handler holds nothing
// from the rows that fillList replaces.
void onRemove(GtkButton* button, gpointer) {
    if (gView == nullptr)
        return;
    const char* origin = static_cast<const char*>(g_object_get_data(G_OBJECT(button), kOriginKey));
    if (origin == nullptr)
        return;
    const std::string stored = origin;
    // Success clears the status line; failure names the origin through shownText, never as the raw
    // stored text.
    if (settings_view::removeSite(stored))
        gtk_label_set_text(GTK_LABEL(gView->status), "");
    else
        gtk_label_set_text(GTK_LABEL(gView->status),
                           (texts().removeFailed + settings_view::shownText(stored)).c_str());
    // The button goes with the list; GTK holds it until this handler returns.
    fillList();
}

GtkWidget* siteRow(const SiteRow& site) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);
    // The label and its tooltip show the escaped text, while the button keeps the exact stored
    // origin for removal.
    GtkWidget* origin = plainLabel(site.shown);
    gtk_widget_set_name(origin, "origin-label");
    gtk_label_set_selectable(GTK_LABEL(origin), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(origin), PANGO_ELLIPSIZE_END);
    gtk_widget_set_hexpand(origin, TRUE);
    gtk_widget_set_tooltip_text(origin, site.shown.c_str());
    gtk_box_pack_start(GTK_BOX(box), origin, TRUE, TRUE, 0);
    if (!site.since.empty()) {
        GtkWidget* since = plainLabel(texts().since + site.since);
        gtk_style_context_add_class(gtk_widget_get_style_context(since), "dim-label");
        gtk_box_pack_start(GTK_BOX(box), since, FALSE, FALSE, 0);
    }
    if (site.byAdministrator) {
        GtkWidget* note = plainLabel(texts().byAdministrator);
        gtk_widget_set_name(note, "administrator-label");
        gtk_style_context_add_class(gtk_widget_get_style_context(note), "dim-label");
        gtk_box_pack_start(GTK_BOX(box), note, FALSE, FALSE, 0);
    } else {
        GtkWidget* remove = gtk_button_new_with_label(texts().remove);
        gtk_widget_set_name(remove, "remove-button");
        // g_free releases the copied origin when the button is destroyed, which fillList does on
        // every refresh.
        g_object_set_data_full(G_OBJECT(remove), kOriginKey, g_strdup(site.origin.c_str()), g_free);
        g_signal_connect(remove, "clicked", G_CALLBACK(onRemove), nullptr);
        gtk_box_pack_start(GTK_BOX(box), remove, FALSE, FALSE, 0);
    }
    return box;
}

// Empties the list and rebuilds it from the store each time, so the rows also reflect approvals
// changed elsewhere.
void fillList() {
    GList* children = gtk_container_get_children(GTK_CONTAINER(gView->list));
    for (GList* child = children; child != nullptr; child = child->next)
        gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(children);

    const std::vector<SiteRow> rows = settings_view::buildSiteRows();
    // A single placeholder label stands in for an empty list.
    if (rows.empty()) {
        GtkWidget* none = plainLabel(texts().none);
        gtk_container_set_border_width(GTK_CONTAINER(none), 6);
        gtk_list_box_insert(GTK_LIST_BOX(gView->list), none, -1);
    }
    for (const SiteRow& site : rows)
        gtk_list_box_insert(GTK_LIST_BOX(gView->list), siteRow(site), -1);
    // New children start hidden; without this, a refresh after the window is shown would leave the
    // list blank.
    gtk_widget_show_all(gView->list);
}

void showLogState() {
    // Without a logEnabled hook the switch shows off.
    const bool enabled = gView->hooks.logEnabled && gView->hooks.logEnabled();
    gView->updatingSwitch = true;
    gtk_switch_set_active(GTK_SWITCH(gView->logSwitch), enabled);
    gView->updatingSwitch = false;
}

gboolean resyncLogState(gpointer) {
    if (gView != nullptr)
        showLogState();
    return G_SOURCE_REMOVE;
}

// Runs on every change of the switch's active property, including changes the code makes;
// updatingSwitch filters those out.
void onLogSwitched(GObject*, GParamSpec*, gpointer) {
    if (gView == nullptr || gView->updatingSwitch)
        return;
    if (gView->hooks.setLogEnabled)
        gView->hooks.setLogEnabled(gtk_switch_get_active(GTK_SWITCH(gView->logSwitch)));
    // Then shows what came of it, which may not be what was asked; not from
    // inside the switch's own change, which would answer it as a new one.
    g_idle_add(resyncLogState, nullptr);
}

// The window comes as user data bound at connect time; destroying it leads to onDestroyed.
void onCloseClicked(GtkButton*, gpointer window) {
    gtk_widget_destroy(GTK_WIDGET(window));
}

// Clearing gView makes the next showSettingsView build a fresh window and makes handlers that
// still run return early.
void onDestroyed(GtkWidget*, gpointer) {
    delete gView;
    gView = nullptr;
}

// The window's content in the current language.
void buildContent() {
    const ViewTexts& t = texts();
    gtk_window_set_title(GTK_WINDOW(gView->window), t.title);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(content), 12);

    gtk_box_pack_start(GTK_BOX(content), plainLabel(t.heading), FALSE, FALSE, 0);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
    gtk_widget_set_vexpand(scrolled, TRUE);
    gView->list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(gView->list), GTK_SELECTION_NONE);
    gtk_container_add(GTK_CONTAINER(scrolled), gView->list);
    gtk_box_pack_start(GTK_BOX(content), scrolled, TRUE, TRUE, 0);

    gView->status = plainLabel("");
    gtk_box_pack_start(GTK_BOX(content), gView->status, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE,
                       FALSE, 0);

    GtkWidget* logRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* logLabel = plainLabel(t.writeLogs);
    gtk_widget_set_hexpand(logLabel, TRUE);
    gtk_box_pack_start(GTK_BOX(logRow), logLabel, TRUE, TRUE, 0);
    gView->logSwitch = gtk_switch_new();
    gtk_widget_set_name(gView->logSwitch, "log-switch");
    // The switch is insensitive when there is no setLogEnabled hook, since no change could be
    // applied.
    gtk_widget_set_sensitive(gView->logSwitch, static_cast<bool>(gView->hooks.setLogEnabled));
    gtk_box_pack_start(GTK_BOX(logRow), gView->logSwitch, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), logRow, FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    GtkWidget* close = gtk_button_new_with_label(t.close);
    // Close is bound to the window itself, which survives language rebuilds because only content
    // is replaced.
    g_signal_connect(close, "clicked", G_CALLBACK(onCloseClicked), gView->window);
    gtk_container_add(GTK_CONTAINER(buttons), close);
    gtk_box_pack_start(GTK_BOX(content), buttons, FALSE, FALSE, 0);

    gView->content = content;
    gtk_container_add(GTK_CONTAINER(gView->window), content);
    // The first state is set before the notify handler is connected, so it never reaches
    // setLogEnabled.
    showLogState();
    g_signal_connect(gView->logSwitch, "notify::active", G_CALLBACK(onLogSwitched), nullptr);
    fillList();
    gtk_widget_show_all(content);
}

} // namespace

void showSettingsView(const SettingsViewHooks& hooks) {
    // A second call reuses the window: it takes the new hooks, shows the log state again and
    // reloads the list before raising it.
    if (gView != nullptr) {
        gView->hooks = hooks;
        showLogState();
        fillList();
        gtk_window_present(GTK_WINDOW(gView->window));
        return;
    }
    gView = new View();
    gView->hooks = hooks;
    gView->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(gView->window), 560, 360);
    gtk_window_set_position(GTK_WINDOW(gView->window), GTK_WIN_POS_CENTER);
    g_signal_connect(gView->window, "destroy", G_CALLBACK(onDestroyed), nullptr);
    buildContent();
    gtk_widget_show_all(gView->window);
    gtk_window_present(GTK_WINDOW(gView->window));
}

void setSettingsViewLanguage(int language) {
    // Numbers other than 1, 2, 4 and 8 leave the current language; an unchanged language does
    // nothing.
    if (language != 1 && language != 2 && language != 4 && language != 8)
        return;
    if (language == gLanguage)
        return;
    gLanguage = language;
    if (gView == nullptr)
        return;
    // Destroying content also destroys list, status and logSwitch, and any status message with
    // them; buildContent assigns new ones.
    gtk_widget_destroy(gView->content);
    buildContent();
}

namespace settings_view {

// Gives the GUI test the window without exposing View.
GtkWidget* openSettingsWindow() {
    return gView != nullptr ? gView->window : nullptr;
}

} // namespace settings_view

} // namespace kelvane_monitor
