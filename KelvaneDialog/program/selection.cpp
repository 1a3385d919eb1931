// The certificate selection dialogs: one certificate (with the display text
// above the list) or several. Rows remember their certificate's position, so
// sorting never changes which certificate a row stands for.
#include <algorithm>

#include "common.h"

namespace kelvane::dialog::program {

namespace {

enum StoreColumn { kIcon, kOwner, kStart, kEnd, kIssuer, kIndex, kStoreColumns };

struct Selection {
    Dialog* dialog = nullptr;
    bool many = false;
    GtkListStore* store = nullptr;
    GtkTreeView* view = nullptr;
    GtkTreeViewColumn* columns[kColumnCount] = {};
    SortState sort;
};

std::vector<int> chosenIndices(Selection& s) {
    std::vector<int> indices;
    GtkTreeSelection* selection = gtk_tree_view_get_selection(s.view);
    GtkTreeModel* model = GTK_TREE_MODEL(s.store);
    GtkTreeIter iter;
    for (bool ok = gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter)) {
        if (!gtk_tree_selection_iter_is_selected(selection, &iter))
            continue;
        int index = -1;
        gtk_tree_model_get(model, &iter, kIndex, &index, -1);
        indices.push_back(index);
    }
    return indices;
}

int cursorIndex(Selection& s) {
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(s.view, &path, nullptr);
    int index = -1;
    if (path != nullptr) {
        GtkTreeIter iter;
        if (gtk_tree_model_get_iter(GTK_TREE_MODEL(s.store), &iter, path))
            gtk_tree_model_get(GTK_TREE_MODEL(s.store), &iter, kIndex, &index, -1);
        gtk_tree_path_free(path);
    }
    if (index < 0) {
        auto chosen = chosenIndices(s);
        if (!chosen.empty())
            index = chosen.front();
    }
    return index;
}

void fill(Selection& s, const std::vector<int>& keepSelected) {
    const auto& list = s.dialog->request().certificates;
    gtk_list_store_clear(s.store);
    GtkTreeSelection* selection = gtk_tree_view_get_selection(s.view);
    int row = 0;
    int cursorRow = 0;
    for (int index : sortedOrder(list, s.sort)) {
        const CertificateEntry& c = list[static_cast<std::size_t>(index)];
        GtkTreeIter iter;
        gtk_list_store_insert_with_values(s.store, &iter, -1, kIcon, "application-certificate",
                                          kOwner, c.owner.c_str(), kStart, c.startDate().c_str(),
                                          kEnd, c.endDate().c_str(), kIssuer, c.issuerShort.c_str(),
                                          kIndex, index, -1);
        if (!keepSelected.empty() && keepSelected.front() == index)
            cursorRow = row;
        ++row;
    }
    GtkTreePath* path = gtk_tree_path_new_from_indices(cursorRow, -1);
    gtk_tree_view_set_cursor(s.view, path, nullptr, FALSE);
    gtk_tree_path_free(path);
    if (s.many && !keepSelected.empty()) {
        gtk_tree_selection_unselect_all(selection);
        GtkTreeModel* model = GTK_TREE_MODEL(s.store);
        GtkTreeIter iter;
        for (bool ok = gtk_tree_model_get_iter_first(model, &iter); ok;
             ok = gtk_tree_model_iter_next(model, &iter)) {
            int index = -1;
            gtk_tree_model_get(model, &iter, kIndex, &index, -1);
            if (std::find(keepSelected.begin(), keepSelected.end(), index) != keepSelected.end())
                gtk_tree_selection_select_iter(selection, &iter);
        }
    }
    for (int i = 0; i < kColumnCount; ++i) {
        gtk_tree_view_column_set_sort_indicator(s.columns[i], i == s.sort.column);
        gtk_tree_view_column_set_sort_order(s.columns[i], s.sort.descending ? GTK_SORT_DESCENDING
                                                                            : GTK_SORT_ASCENDING);
    }
}

void columnClicked(GtkTreeViewColumn* column, gpointer data) {
    auto* s = static_cast<Selection*>(data);
    int clicked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(column), "kelvane-column"));
    std::vector<int> keep = chosenIndices(*s);
    int cursor = cursorIndex(*s);
    if (cursor >= 0) {
        keep.erase(std::remove(keep.begin(), keep.end(), cursor), keep.end());
        keep.insert(keep.begin(), cursor);
    }
    s->sort = nextSortState(s->sort, clicked);
    s->dialog->answer().sort = s->sort;
    fill(*s, keep);
}

void accept(Selection& s) {
    DialogAnswer& answer = s.dialog->answer();
    for (int i = 0; i < kColumnCount; ++i)
        answer.columnWidths[static_cast<std::size_t>(i)] =
            gtk_tree_view_column_get_width(s.columns[i]);
    answer.sort = s.sort;
    if (s.many) {
        answer.indices = chosenIndices(s);
        if (answer.indices.empty()) {
            s.dialog->finish(Outcome::NoSelection);
            return;
        }
    } else {
        answer.index = cursorIndex(s);
        if (answer.index < 0) {
            s.dialog->finish(Outcome::NoSelection);
            return;
        }
    }
    answer.hasColumnWidths = true;
    s.dialog->finish(Outcome::Accepted);
}

void showDetailsOfCursor(Selection& s) {
    int index = cursorIndex(s);
    if (index >= 0)
        showCertificateDetails(*s.dialog,
                               s.dialog->request().certificates[static_cast<std::size_t>(index)]);
}

// A double click shows the details; Enter on the list means OK, as in any
// dialog.
void rowActivated(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, gpointer data) {
    auto* s = static_cast<Selection*>(data);
    GdkEvent* event = gtk_get_current_event();
    bool byKey = event != nullptr && event->type == GDK_KEY_PRESS;
    if (event != nullptr)
        gdk_event_free(event);
    if (byKey)
        accept(*s);
    else
        showDetailsOfCursor(*s);
}

GtkWidget* captionLabel(const char* text, GtkAlign align) {
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_set_halign(label, align);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "kelvane-caption");
    return label;
}

// Face names become part of a style sheet: only characters that cannot end
// the quoted name stay.
std::string cssFontFace(const std::string& face) {
    std::string clean;
    for (char c : face)
        if (c != '"' && c != '\\' && c != '\n' && c != ';' && c != '}' && c != '{')
            clean += c;
    return clean;
}

GtkWidget* plainTextArea(const DialogRequest& request) {
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 4);
    std::string css = "textview { font-family: \"" + cssFontFace(request.fontFace) +
                      "\"; font-size: " + std::to_string(request.fontHeight) +
                      "px; font-weight: bold; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
    if (request.displayText.empty()) {
        gtk_widget_set_sensitive(view, FALSE);
    } else {
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)),
                                 request.displayText.c_str(), -1);
    }
    gtk_container_add(GTK_CONTAINER(scroll), view);
    return scroll;
}

GtkWidget* textArea(const DialogRequest& request) {
    if (request.html && !request.displayText.empty()) {
        GtkWidget* frame = gtk_frame_new(nullptr);
        gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
        gtk_container_add(GTK_CONTAINER(frame), createHtmlView(request.displayText));
        return frame;
    }
    return plainTextArea(request);
}

} // namespace

DialogAnswer runSelection(const DialogRequest& request, int language) {
    const bool many = request.kind == DialogKind::SelectMany;
    Dialog dialog(request, language,
                  dialogText(many ? TextId::SelectManyTitle : TextId::SelectTitle, language));
    Selection s;
    s.dialog = &dialog;
    s.many = many;
    s.sort = request.sort;
    dialog.answer().sort = request.sort;
    dialog.answer().columnWidths = request.columnWidths;
    if (request.logo == 30051 || request.logo == 30052) {
        std::string logoClass = "kelvane-logo-" + std::to_string(request.logo);
        gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(dialog.window())),
                                    logoClass.c_str());
    }
    gtk_window_set_default_size(dialog.window(), 600, many ? 400 : 500);

    GtkBox* box = dialog.content();
    if (many) {
        gtk_box_pack_start(box,
                           captionLabel(dialog.text(TextId::SelectManyCaption), GTK_ALIGN_START),
                           FALSE, FALSE, 0);
    } else {
        gtk_box_pack_start(box,
                           captionLabel(dialog.text(TextId::TextAreaCaption), GTK_ALIGN_CENTER),
                           FALSE, FALSE, 0);
        GtkWidget* area = textArea(request);
        gtk_widget_set_size_request(area, -1, 150);
        gtk_box_pack_start(box, area, TRUE, TRUE, 0);
        gtk_box_pack_start(box, captionLabel(dialog.text(TextId::ListCaption), GTK_ALIGN_START),
                           FALSE, FALSE, 0);
    }

    s.store = gtk_list_store_new(kStoreColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                 G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
    s.view = GTK_TREE_VIEW(gtk_tree_view_new_with_model(GTK_TREE_MODEL(s.store)));
    g_object_unref(s.store);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(s.view),
                                many ? GTK_SELECTION_MULTIPLE : GTK_SELECTION_BROWSE);
    const TextId headers[kColumnCount] = {TextId::Owner, TextId::NotBefore, TextId::NotAfter,
                                          TextId::Issuer};
    const int storeColumns[kColumnCount] = {kOwner, kStart, kEnd, kIssuer};
    for (int i = 0; i < kColumnCount; ++i) {
        GtkTreeViewColumn* column = gtk_tree_view_column_new();
        gtk_tree_view_column_set_title(column, dialog.text(headers[i]));
        if (i == kColumnOwner) {
            GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
            gtk_tree_view_column_pack_start(column, icon, FALSE);
            gtk_tree_view_column_add_attribute(column, icon, "icon-name", kIcon);
        }
        GtkCellRenderer* cell = gtk_cell_renderer_text_new();
        g_object_set(cell, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
        gtk_tree_view_column_pack_start(column, cell, TRUE);
        gtk_tree_view_column_add_attribute(column, cell, "text", storeColumns[i]);
        gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_fixed_width(column,
                                             request.columnWidths[static_cast<std::size_t>(i)]);
        gtk_tree_view_column_set_resizable(column, TRUE);
        gtk_tree_view_column_set_clickable(column, TRUE);
        g_object_set_data(G_OBJECT(column), "kelvane-column", GINT_TO_POINTER(i));
        g_signal_connect(column, "clicked", G_CALLBACK(columnClicked), &s);
        gtk_tree_view_append_column(s.view, column);
        s.columns[i] = column;
        registerTestWidget("column:" + std::to_string(i), gtk_tree_view_column_get_button(column));
    }
    // The room to the right of the four columns goes to an empty column, so
    // that the widths the caller remembers are the ones the person set.
    GtkTreeViewColumn* filler = gtk_tree_view_column_new();
    gtk_tree_view_column_set_expand(filler, TRUE);
    gtk_tree_view_append_column(s.view, filler);
    gtk_tree_view_set_headers_clickable(s.view, TRUE);
    g_signal_connect(s.view, "row-activated", G_CALLBACK(rowActivated), &s);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_widget_set_size_request(scroll, -1, many ? 240 : 150);
    gtk_container_add(GTK_CONTAINER(scroll), GTK_WIDGET(s.view));
    gtk_box_pack_start(box, scroll, TRUE, TRUE, 0);
    fill(s, {});

    GtkWidget* left = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* right = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(outer), left, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(outer), right, FALSE, FALSE, 0);
    registerTestWidget("viewCertificate",
                       dialog.addButton(left, dialog.text(TextId::ViewCertificate),
                                        [&] { showDetailsOfCursor(s); }));
    // The full text is what is signed, character for character, even when
    // the area above shows it as HTML.
    GtkWidget* fullText = dialog.addButton(left, dialog.text(TextId::ViewFullText), [&] {
        if (request.displayText.empty())
            return;
        const char* title =
            request.html ? kHtmlViewerTitle.data() : dialog.text(TextId::TextAreaCaption);
        openTextViewer(dialog, title, request.displayText);
    });
    gtk_widget_set_sensitive(fullText, !request.displayText.empty());
    registerTestWidget("fullText", fullText);
    const Dialog::OkCancel buttons = dialog.addOkCancel(right, [&] { accept(s); });
    gtk_box_pack_start(box, outer, FALSE, FALSE, 0);
    dialog.setDefaultButton(buttons.ok);
    gtk_widget_grab_focus(GTK_WIDGET(s.view));
    return dialog.run();
}

void showCertificateDetails(Dialog& owner, const CertificateEntry& c) {
    GtkWindow* window = owner.childWindow(owner.text(TextId::DetailsTitle), 460, 260);
    gtk_window_set_icon_name(window, "dialog-information");
    gtk_container_set_border_width(GTK_CONTAINER(window), 8);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkListStore* store = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
    const struct {
        TextId label;
        const std::string& value;
    } rows[] = {
        {TextId::Issuer, c.issuer},       {TextId::Owner, c.subject},
        {TextId::NotBefore, c.notBefore}, {TextId::NotAfter, c.notAfter},
        {TextId::Email, c.email},         {TextId::SerialNumber, c.serial},
    };
    for (const auto& r : rows)
        gtk_list_store_insert_with_values(store, nullptr, -1, 0, owner.text(r.label), 1,
                                          r.value.c_str(), -1);
    GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    g_object_unref(store);
    gtk_tree_view_set_grid_lines(GTK_TREE_VIEW(view), GTK_TREE_VIEW_GRID_LINES_BOTH);
    GtkTreeViewColumn* label = gtk_tree_view_column_new_with_attributes(
        owner.text(TextId::DetailsProperty), gtk_cell_renderer_text_new(), "text", 0, nullptr);
    gtk_tree_view_column_set_sizing(label, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(label, 75);
    gtk_tree_view_column_set_resizable(label, TRUE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), label);
    GtkCellRenderer* valueCell = gtk_cell_renderer_text_new();
    g_object_set(valueCell, "wrap-mode", PANGO_WRAP_WORD_CHAR, "wrap-width", 340, nullptr);
    GtkTreeViewColumn* value = gtk_tree_view_column_new_with_attributes(
        owner.text(TextId::DetailsValue), valueCell, "text", 1, nullptr);
    gtk_tree_view_column_set_expand(value, TRUE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), value);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    GtkWidget* buttons = Dialog::buttonRow();
    GtkWidget* close = gtk_button_new_with_label(owner.text(TextId::Ok));
    GtkWidget* cancel = gtk_button_new_with_label(owner.text(TextId::Cancel));
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window);
    g_signal_connect_swapped(cancel, "clicked", G_CALLBACK(gtk_widget_destroy), window);
    gtk_container_add(GTK_CONTAINER(buttons), close);
    gtk_container_add(GTK_CONTAINER(buttons), cancel);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(GTK_WIDGET(window));
}

} // namespace kelvane::dialog::program
