// The PIN pad: a password field with on-screen keys whose digits sit in a
// random order, so that the places a person clicks tell nothing about the
// PIN. Modes: 0 and 3 typing and keys, 1 typing only (no keys), 2 keys only
// (the field is read-only).
#include <array>

#include "common.h"

namespace kelvane::dialog::program {

namespace {

struct PinPad {
    Dialog* dialog = nullptr;
    int mode = kPinPadFull;
    GtkEntry* entry = nullptr;
    std::array<char, kPinDigitKeys> digits{};
    std::array<GtkWidget*, kPinDigitKeys> digitKeys{};
    std::array<GtkWidget*, kPinLetterKeys> letterKeys{};
    GtkWidget* notice = nullptr;
    bool padFlipped = false;
    bool upper = false;
    guint poll = 0;
};

void labelDigits(PinPad& pad) {
    forgetTestWidgets("digit:");
    for (int i = 0; i < kPinDigitKeys; ++i) {
        char label[2] = {pad.digits[static_cast<std::size_t>(i)], '\0'};
        gtk_button_set_label(GTK_BUTTON(pad.digitKeys[static_cast<std::size_t>(i)]), label);
        registerTestWidget(std::string("digit:") + label,
                           pad.digitKeys[static_cast<std::size_t>(i)]);
    }
}

void labelLetters(PinPad& pad) {
    for (int i = 0; i < kPinLetterKeys; ++i) {
        char label[2] = {letterOnKey(i, pad.upper), '\0'};
        gtk_button_set_label(GTK_BUTTON(pad.letterKeys[static_cast<std::size_t>(i)]), label);
    }
}

bool capsLockOn() {
    GdkDisplay* display = gdk_display_get_default();
    return display != nullptr &&
           gdk_keymap_get_caps_lock_state(gdk_keymap_get_for_display(display));
}

// Keeps the letters and the notice in step with the case (every 200 ms, as
// the keyboard's Caps Lock can change at any time).
void updateCase(PinPad& pad) {
    bool caps = capsLockOn();
    bool upper = lettersUpper(pad.mode, caps, pad.padFlipped);
    bool notice = pad.mode == kPinPadKeysOnly ? upper : caps;
    // The line keeps its height when empty, so that no key moves.
    gtk_label_set_text(GTK_LABEL(pad.notice),
                       notice ? pad.dialog->text(TextId::CapsLockNotice) : " ");
    if (upper != pad.upper) {
        pad.upper = upper;
        labelLetters(pad);
    }
}

gboolean pollCase(gpointer data) {
    updateCase(*static_cast<PinPad*>(data));
    return G_SOURCE_CONTINUE;
}

void selection(PinPad& pad, int* caret, int* start, int* end) {
    GtkEditable* editable = GTK_EDITABLE(pad.entry);
    *caret = gtk_editable_get_position(editable);
    if (!gtk_editable_get_selection_bounds(editable, start, end))
        *start = *end = *caret;
}

void applyEdit(PinPad& pad, const FieldEdit& edit, char key) {
    if (!edit.changed)
        return;
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(pad.entry);
    if (edit.insert && edit.deleteEnd == edit.deleteStart &&
        gtk_entry_buffer_get_bytes(buffer) + 1 > kMaxPasswordBytes)
        return;
    // The buffer is changed directly: a read-only field (mode 2) refuses
    // edits through the entry but must still take the pad's keys.
    if (edit.deleteEnd > edit.deleteStart)
        gtk_entry_buffer_delete_text(buffer, static_cast<guint>(edit.deleteStart),
                                     edit.deleteEnd - edit.deleteStart);
    if (edit.insert)
        gtk_entry_buffer_insert_text(buffer, static_cast<guint>(edit.insertAt), &key, 1);
    gtk_editable_set_position(GTK_EDITABLE(pad.entry), edit.caretAfter);
    if (!gtk_widget_has_focus(GTK_WIDGET(pad.entry)))
        gtk_entry_grab_focus_without_selecting(pad.entry);
}

void pressKey(PinPad& pad, char key) {
    int caret, start, end;
    selection(pad, &caret, &start, &end);
    applyEdit(pad, planKeyInsert(caret, start, end), key);
}

void backspace(PinPad& pad) {
    int caret, start, end;
    selection(pad, &caret, &start, &end);
    applyEdit(pad, planBackspace(caret, start, end), '\0');
}

GtkWidget* keyButton(const char* cssClass) {
    GtkWidget* button = gtk_button_new_with_label(" ");
    // Keys never take the focus, so the caret and selection of the field
    // stay where they are while a key is clicked.
    gtk_widget_set_can_focus(button, FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), cssClass);
    return button;
}

struct KeyData {
    PinPad* pad;
    int index;
};

void digitClicked(GtkButton*, gpointer data) {
    auto* k = static_cast<KeyData*>(data);
    pressKey(*k->pad, k->pad->digits[static_cast<std::size_t>(k->index)]);
}

void letterClicked(GtkButton*, gpointer data) {
    auto* k = static_cast<KeyData*>(data);
    pressKey(*k->pad, letterOnKey(k->index, k->pad->upper));
}

void freeKeyData(gpointer data, GClosure*) {
    delete static_cast<KeyData*>(data);
}

GtkWidget* noFocusButton(Dialog& dialog, GtkWidget* row, const char* label,
                         std::function<void()> f) {
    GtkWidget* button = dialog.addButton(row, label, std::move(f));
    gtk_widget_set_can_focus(button, FALSE);
    return button;
}

} // namespace

DialogAnswer runPinPad(const DialogRequest& request, int language) {
    Dialog dialog(request, language, dialogText(TextId::PinPadTitle, language));
    PinPad pad;
    pad.dialog = &dialog;
    pad.mode = request.pinMode;
    pad.digits = shuffleDigits(systemRandom());
    gtk_window_set_resizable(dialog.window(), FALSE);
    if (!pinPadShowsKeys(pad.mode))
        gtk_window_set_default_size(dialog.window(), 360, -1);
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(dialog.window())),
                                "kelvane-pinpad");
    GtkBox* box = dialog.content();

    pad.notice = gtk_label_new(" ");
    gtk_widget_set_halign(pad.notice, GTK_ALIGN_START);
    gtk_style_context_add_class(gtk_widget_get_style_context(pad.notice), "kelvane-notice");
    gtk_box_pack_start(box, pad.notice, FALSE, FALSE, 0);

    pad.entry = GTK_ENTRY(gtk_entry_new());
    gtk_entry_set_visibility(pad.entry, FALSE);
    gtk_entry_set_invisible_char(pad.entry, '*');
    gtk_entry_set_max_length(pad.entry, kMaxPasswordBytes);
    gtk_entry_set_activates_default(pad.entry, TRUE);
    gtk_entry_set_input_purpose(pad.entry, GTK_INPUT_PURPOSE_PIN);
    if (pinPadFieldReadOnly(pad.mode)) {
        gtk_editable_set_editable(GTK_EDITABLE(pad.entry), FALSE);
        gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(pad.entry)),
                                    "kelvane-readonly");
    }
    gtk_box_pack_start(box, GTK_WIDGET(pad.entry), FALSE, FALSE, 0);
    registerTestWidget("field", GTK_WIDGET(pad.entry));
    addWiper([buffer = GTK_ENTRY_BUFFER(g_object_ref(gtk_entry_get_buffer(pad.entry)))] {
        // The buffer overwrites what it deletes.
        gtk_entry_buffer_delete_text(buffer, 0, -1);
        g_object_unref(buffer);
    });

    GtkWidget* show = gtk_check_button_new_with_label(dialog.text(TextId::ShowPassword));
    gtk_widget_set_can_focus(show, FALSE);
    g_signal_connect(show, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer entry) {
                         gtk_entry_set_visibility(GTK_ENTRY(entry),
                                                  gtk_toggle_button_get_active(b));
                     }),
                     pad.entry);
    gtk_box_pack_start(box, show, FALSE, FALSE, 0);
    registerTestWidget("show", show);

    if (pinPadShowsKeys(pad.mode)) {
        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 4);
        gtk_grid_set_column_homogeneous(GTK_GRID(grid), TRUE);
        for (int i = 0; i < kPinDigitKeys; ++i) {
            GtkWidget* key = keyButton("kelvane-digit");
            g_signal_connect_data(key, "clicked", G_CALLBACK(digitClicked), new KeyData{&pad, i},
                                  freeKeyData, GConnectFlags(0));
            gtk_grid_attach(GTK_GRID(grid), key, i, 0, 1, 1);
            pad.digitKeys[static_cast<std::size_t>(i)] = key;
        }
        for (int i = 0; i < kPinLetterKeys; ++i) {
            GtkWidget* key = keyButton("kelvane-letter");
            g_signal_connect_data(key, "clicked", G_CALLBACK(letterClicked), new KeyData{&pad, i},
                                  freeKeyData, GConnectFlags(0));
            gtk_grid_attach(GTK_GRID(grid), key, i % 10, 1 + i / 10, 1, 1);
            pad.letterKeys[static_cast<std::size_t>(i)] = key;
            registerTestWidget(std::string("letter:") + letterOnKey(i, false), key);
        }
        gtk_box_pack_start(box, grid, FALSE, FALSE, 0);
        labelDigits(pad);
        labelLetters(pad);

        GtkWidget* functions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_box_set_homogeneous(GTK_BOX(functions), TRUE);
        registerTestWidget("newLayout",
                           noFocusButton(dialog, functions, dialog.text(TextId::NewLayout), [&] {
                               pad.digits = shuffleDigits(systemRandom());
                               labelDigits(pad);
                               writeTestGeometry();
                           }));
        registerTestWidget("caps",
                           noFocusButton(dialog, functions, dialog.text(TextId::CapsLock), [&] {
                               pad.padFlipped = !pad.padFlipped;
                               updateCase(pad);
                           }));
        registerTestWidget("backspace",
                           noFocusButton(dialog, functions, dialog.text(TextId::Backspace),
                                         [&] { backspace(pad); }));
        gtk_box_pack_start(box, functions, FALSE, FALSE, 0);
    }

    GtkWidget* row = Dialog::buttonRow();
    const Dialog::OkCancel buttons =
        dialog.addOkCancel(row, [&] { dialog.acceptPassword(pad.entry); });
    gtk_widget_set_can_focus(buttons.ok, FALSE);
    gtk_widget_set_can_focus(buttons.cancel, FALSE);
    gtk_box_pack_start(box, row, FALSE, FALSE, 0);
    dialog.setDefaultButton(buttons.ok);

    gtk_widget_grab_focus(GTK_WIDGET(pad.entry));
    updateCase(pad);
    pad.poll = g_timeout_add(200, pollCase, &pad);
    DialogAnswer answer = dialog.run();
    g_source_remove(pad.poll);
    return answer;
}

} // namespace kelvane::dialog::program
