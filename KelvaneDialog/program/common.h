// What every dialog window of the program shares: the window itself (centred,
// kept above the others), the countdown that ends it with 5078, the way it
// ends, and the clean-up of secrets after the answer is out.
#pragma once

#include <functional>
#include <gtk/gtk.h>
#include <string>

#include "kelvane_dialog/protocol.h"
#include "kelvane_dialog/texts.h"

namespace kelvane::dialog::program {

// Runs after the answer has been written: wipes what held a PIN, a password
// or a code (entry buffers, our copies).
void addWiper(std::function<void()> wiper);
void runWipers();

// Names a widget for the GUI tests (see writeTestGeometry).
void registerTestWidget(const std::string& name, GtkWidget* widget);
void forgetTestWidgets(const std::string& prefix);
// When MZTKELVANE_DIALOG_TEST_GEOMETRY names a file, writes one line
// "name x y width height" (screen coordinates) per registered, visible
// widget into it, so that a test can click buttons whose places are random.
// Without the variable nothing is written.
void writeTestGeometry();

// One dialog: its window, countdown and end. The program shows exactly one
// at a time; sub-windows (details, viewers) are transient for it and end
// with it.
class Dialog {
public:
    Dialog(const DialogRequest& request, int language, const char* ownTitle);
    ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    GtkWindow* window() const { return window_; }
    // The box under the title where a dialog puts its content; the countdown
    // line sits below it.
    GtkBox* content() const { return content_; }
    const DialogRequest& request() const { return request_; }
    int language() const { return language_; }
    const char* text(TextId id) const { return dialogText(id, language_); }
    DialogAnswer& answer() { return answer_; }

    // Called just before the dialog ends by the countdown or by closing the
    // window, so that state the answer always carries can be filled in.
    void onAnyEnd(std::function<void()> hook) { anyEnd_ = std::move(hook); }
    // Escape and closing the window count as Cancel (5070) unless a dialog
    // says otherwise here.
    void onClose(std::function<void()> hook) { close_ = std::move(hook); }

    // Ends the dialog: the answer's status follows the outcome; the fields
    // the dialog filled stay.
    void finish(Outcome outcome);
    bool finished() const { return finished_; }
    // Accepts with what `entry` holds as the answer's password (cut to the
    // longest password a caller takes, on a character boundary).
    void acceptPassword(GtkEntry* entry);

    // Shows the window and runs until finish(). Returns the answer.
    DialogAnswer run();

    // A row of buttons packed at the end of `box`.
    static GtkWidget* buttonRow();
    GtkWidget* addButton(GtkWidget* row, const char* label, std::function<void()> onClick);
    // OK and Cancel, in that order, named "ok" and "cancel" for the GUI
    // tests; Cancel ends the dialog as cancelled.
    struct OkCancel {
        GtkWidget* ok;
        GtkWidget* cancel;
    };
    OkCancel addOkCancel(GtkWidget* row, std::function<void()> onOk);
    // The button that Enter presses (once it is inside the window).
    void setDefaultButton(GtkWidget* button);

    // A window owned by the dialog (details, viewers): transient, kept above,
    // centred, closed with the dialog.
    GtkWindow* childWindow(const char* title, int width, int height);

private:
    static gboolean tick(gpointer self);
    static gboolean deleted(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean keyPressed(GtkWidget*, GdkEventKey* event, gpointer self);
    void showCountdown();

    const DialogRequest& request_;
    int language_;
    DialogAnswer answer_;
    GtkWindow* window_ = nullptr;
    GtkBox* content_ = nullptr;
    GtkLabel* countdownLabel_ = nullptr;
    Countdown countdown_;
    guint timer_ = 0;
    bool finished_ = false;
    std::function<void()> anyEnd_;
    std::function<void()> close_;
};

// Escapes text for Pango markup.
std::string markupEscape(const std::string& text);

// The CSS shared by all windows (backgrounds, PIN pad colours).
void installStyles();

// Dialogs, one per kind (each fills and returns the answer).
DialogAnswer runSelection(const DialogRequest& request, int language);
DialogAnswer runShowCertificate(const DialogRequest& request, int language);
DialogAnswer runPinPad(const DialogRequest& request, int language);
DialogAnswer runPassword(const DialogRequest& request, int language);
DialogAnswer runConfirmCode(const DialogRequest& request, int language);
DialogAnswer runFileDialog(const DialogRequest& request, int language);
DialogAnswer runMessage(const DialogRequest& request, int language);
DialogAnswer runOriginConsent(const DialogRequest& request, int language);
DialogAnswer runRootConfirm(const DialogRequest& request, int language);
DialogAnswer runCertConfig(const DialogRequest& request, int language);

// The certificate details window (six rows) owned by `owner`.
void showCertificateDetails(Dialog& owner, const CertificateEntry& certificate);

// HTML display text as sent by the page, rendered from its whitelisted
// rewrite in a view that runs no script and loads nothing.
GtkWidget* createHtmlView(const std::string& pageHtml);
// The exact display text, the text that is signed, as plain characters in
// our own read-only window (HTML shows as its source).
void openTextViewer(Dialog& owner, const char* title, const std::string& text);

} // namespace kelvane::dialog::program
