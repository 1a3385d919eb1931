// The picture-code confirmation: the person types the six characters drawn
// in the picture. The code comes from the caller (the component makes it, so
// that no web page ever sees it); "new code" makes another one here. The
// characters are drawn as a picture, each in its own random face, size,
// angle and colour, never as text a program could read off the window.
#include <cmath>
#include <fontconfig/fontconfig.h>
#include <map>
#include <vector>

#include "common.h"
#include "platform/secure_wipe.h"

namespace kelvane::dialog::program {

namespace {

constexpr int kClientWidth = 320;
constexpr int kClientHeight = 220;

struct Confirm {
    Dialog* dialog = nullptr;
    kelvane::SecretBuffer code;
    GtkWidget* picture = nullptr;
    GtkEntry* entry = nullptr;
};

// The code's faces are Windows fonts. A desktop without them would have
// fontconfig stand in anything, a symbol font among them, and a code drawn
// in symbols cannot be read: each face takes the first of its look-alikes
// that is really installed.
const char* installedFace(const char* face) {
    static std::map<std::string, std::string> chosen;
    auto known = chosen.find(face);
    if (known != chosen.end())
        return known->second.c_str();
    static const std::map<std::string, std::vector<const char*>> alike = {
        {"Arial", {"Arial", "Liberation Sans", "Nimbus Sans", "DejaVu Sans"}},
        {"Monotype Corsiva", {"Monotype Corsiva", "Z003", "URW Chancery L", "DejaVu Serif"}},
        {"Arial Narrow",
         {"Arial Narrow", "Liberation Sans Narrow", "Nimbus Sans Narrow", "DejaVu Sans Condensed"}},
        {"Comic Sans MS", {"Comic Sans MS", "Comic Neue", "DejaVu Sans"}},
        {"Impact", {"Impact", "Anton", "DejaVu Sans Condensed"}},
    };
    std::string result = "DejaVu Sans";
    auto list = alike.find(face);
    if (list != alike.end()) {
        for (const char* candidate : list->second) {
            FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(candidate));
            FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult outcome = FcResultNoMatch;
            FcPattern* match = FcFontMatch(nullptr, pattern, &outcome);
            FcChar8* family = nullptr;
            bool present =
                match != nullptr &&
                FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
                FcStrCmpIgnoreCase(family, reinterpret_cast<const FcChar8*>(candidate)) == 0;
            if (match != nullptr)
                FcPatternDestroy(match);
            FcPatternDestroy(pattern);
            if (present) {
                result = candidate;
                break;
            }
        }
    }
    return chosen.emplace(face, result).first->second.c_str();
}

double unit(RandomSource& random) {
    return uniformBelow(random, 10001) / 10000.0;
}

gboolean drawPicture(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* c = static_cast<Confirm*>(data);
    RandomSource& random = systemRandom();
    const double width = gtk_widget_get_allocated_width(widget);
    const double height = gtk_widget_get_allocated_height(widget);

    // The background: a pale gradient crossed by faint lines and dots that
    // make the glyphs harder to pick out by machine.
    cairo_pattern_t* background = cairo_pattern_create_linear(0, 0, width, height);
    cairo_pattern_add_color_stop_rgb(background, 0, 0.93, 0.95, 0.90);
    cairo_pattern_add_color_stop_rgb(background, 1, 0.88, 0.91, 0.97);
    cairo_set_source(cr, background);
    cairo_paint(cr);
    cairo_pattern_destroy(background);
    for (int i = 0; i < 14; ++i) {
        cairo_set_source_rgba(cr, 0.4 + 0.5 * unit(random), 0.4 + 0.5 * unit(random),
                              0.4 + 0.5 * unit(random), 0.6);
        cairo_set_line_width(cr, 1 + unit(random));
        cairo_move_to(cr, unit(random) * width, unit(random) * height);
        cairo_curve_to(cr, unit(random) * width, unit(random) * height, unit(random) * width,
                       unit(random) * height, unit(random) * width, unit(random) * height);
        cairo_stroke(cr);
    }
    for (int i = 0; i < 120; ++i) {
        cairo_set_source_rgba(cr, unit(random), unit(random), unit(random), 0.5);
        cairo_arc(cr, unit(random) * width, unit(random) * height, 0.8, 0, 2 * M_PI);
        cairo_fill(cr);
    }

    // Six cells of 60 pixels, centred 30 * (k + 1) from the left edge of the
    // group; the group is centred in the picture.
    const double left = (width - (glyphCentreX(kCodeLength - 1) + 30)) / 2;
    const std::string& code = c->code.str();
    for (int k = 0; k < kCodeLength && k < static_cast<int>(code.size()); ++k) {
        GlyphStyle style = randomGlyphStyle(random);
        char glyph[2] = {code[static_cast<std::size_t>(k)], '\0'};
        cairo_save(cr);
        cairo_select_font_face(cr, installedFace(style.face), CAIRO_FONT_SLANT_NORMAL,
                               CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, style.pixelHeight);
        cairo_text_extents_t extents;
        cairo_text_extents(cr, glyph, &extents);
        cairo_translate(cr, left + glyphCentreX(k), height / 2);
        // Escapement turns counter-clockwise; cairo's angles run clockwise.
        cairo_rotate(cr, -style.angleDegrees * M_PI / 180.0);
        cairo_set_source_rgb(cr, style.red / 255.0, style.green / 255.0, style.blue / 255.0);
        cairo_move_to(cr, -extents.width / 2 - extents.x_bearing,
                      -extents.height / 2 - extents.y_bearing);
        cairo_show_text(cr, glyph);
        cairo_restore(cr);
    }
    return TRUE;
}

} // namespace

DialogAnswer runConfirmCode(const DialogRequest& request, int language) {
    Dialog dialog(request, language, dialogText(TextId::ConfirmTitle, language));
    gtk_window_set_resizable(dialog.window(), FALSE);
    Confirm c;
    c.dialog = &dialog;
    c.code.append(request.code.data(), request.code.size());

    GtkWidget* fixed = gtk_fixed_new();
    gtk_widget_set_size_request(fixed, kClientWidth, kClientHeight);
    c.picture = gtk_drawing_area_new();
    gtk_widget_set_size_request(c.picture, kClientWidth, kClientHeight * 40 / 100);
    g_signal_connect(c.picture, "draw", G_CALLBACK(drawPicture), &c);
    gtk_fixed_put(GTK_FIXED(fixed), c.picture, 0, 0);
    GtkWidget* prompt = gtk_label_new(dialog.text(TextId::ConfirmPrompt));
    gtk_widget_set_size_request(prompt, kClientWidth, -1);
    gtk_fixed_put(GTK_FIXED(fixed), prompt, 0, kClientHeight * 40 / 100 + 2);

    c.entry = GTK_ENTRY(gtk_entry_new());
    gtk_entry_set_max_length(c.entry, kCodeLength);
    gtk_entry_set_width_chars(c.entry, 10);
    gtk_entry_set_activates_default(c.entry, TRUE);
    gtk_widget_set_size_request(GTK_WIDGET(c.entry), 130, -1);
    addWiper([buffer = GTK_ENTRY_BUFFER(g_object_ref(gtk_entry_get_buffer(c.entry)))] {
        gtk_entry_buffer_delete_text(buffer, 0, -1);
        g_object_unref(buffer);
    });

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0); // holds the buttons until placed
    GtkWidget* ok = dialog.addButton(row, dialog.text(TextId::Ok), [&] {
        switch (checkConfirmationCode(gtk_entry_get_text(c.entry), c.code.str())) {
        case CodeCheck::Empty:
            gtk_widget_grab_focus(GTK_WIDGET(c.entry));
            break;
        case CodeCheck::Match:
            dialog.finish(Outcome::Accepted);
            break;
        case CodeCheck::Mismatch:
            dialog.finish(Outcome::WrongCode);
            break;
        }
    });
    GtkWidget* cancel = dialog.addButton(row, dialog.text(TextId::Cancel),
                                         [&] { dialog.finish(Outcome::Cancelled); });
    GtkWidget* newCode = dialog.addButton(row, dialog.text(TextId::NewCode), [&] {
        std::string fresh = generateConfirmationCode(systemRandom());
        c.code.wipe();
        c.code.append(fresh.data(), fresh.size());
        qo::platform::wipeSecret(fresh.data(), fresh.size());
        gtk_widget_queue_draw(c.picture);
        gtk_entry_grab_focus_without_selecting(c.entry);
    });
    GtkWidget* controls[4] = {GTK_WIDGET(c.entry), ok, cancel, newCode};
    for (int i = 0; i < 4; ++i) {
        GtkWidget* control = controls[i];
        g_object_ref(control);
        if (gtk_widget_get_parent(control) != nullptr)
            gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(control)), control);
        if (i > 0)
            gtk_widget_set_size_request(control, 130, -1);
        PlaceOrigin at =
            placeOrigin(request.places[static_cast<std::size_t>(i)], kClientWidth, kClientHeight);
        gtk_fixed_put(GTK_FIXED(fixed), control, at.x, at.y);
        g_object_unref(control);
    }
    gtk_widget_destroy(row);
    gtk_box_pack_start(dialog.content(), fixed, TRUE, TRUE, 0);
    dialog.setDefaultButton(ok);
    registerTestWidget("field", GTK_WIDGET(c.entry));
    registerTestWidget("ok", ok);
    registerTestWidget("cancel", cancel);
    registerTestWidget("newCode", newCode);
    gtk_widget_grab_focus(GTK_WIDGET(c.entry));
    return dialog.run();
}

} // namespace kelvane::dialog::program
