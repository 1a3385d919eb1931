// The settings window on a private Xvfb, driven as a user would: the pointer
// clicks Remove and the log switch through the X server (xdotool), and the
// settings the gateway reads change accordingly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtk/gtk.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "desktop_test_support.h"
#include "kelvane_monitor/settings_view.h"
#include "kelvane_test/isolated_environment.h"
#include "platform/registry.h"
#include "settings_view_testing.h"
#include "sites_store.h"

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using kelvane_monitor::SettingsViewHooks;
using kelvane_monitor::showSettingsView;
using kelvane_monitor::settings_view::openSettingsWindow;
using qo::platform::Hive;
using qo::platform::RegStatus;
using qo::platform::RegValue;

// Runs GTK's loop until `condition` holds or `limit` has passed.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Handles every pending GTK event without blocking, then sleeps 10 ms; a condition that
        // already holds returns true at once without pumping.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds time) {
    (void)pumpUntil([] { return false; }, time);
}

// Runs a program while GTK keeps answering the X server; its exit status.
int runWhilePumping(std::vector<std::string> argv) {
    std::vector<char*> args;
    // Pointers into argv's own strings; argv is a by-value copy, so they stay valid until the call
    // ends.
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    // args[0] must be a full path because posix_spawn does not search PATH.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    // WNOHANG keeps the loop polling, so GTK keeps answering the X server while the child acts on
    // the window.
    bool ended = pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    // After 10 s the child is killed and reaped; -1 also stands for a failed spawn or an exit that
    // is not normal.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Depth-first by widget name, each parent before its children, so matches come in layout order.
void collect(GtkWidget* widget, const char* name, std::vector<GtkWidget*>& found) {
    if (g_strcmp0(gtk_widget_get_name(widget), name) == 0)
        found.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child != nullptr; child = child->next)
            collect(GTK_WIDGET(child->data), name, found);
        g_list_free(children);
    }
}

std::vector<GtkWidget*> widgetsNamed(const char* name) {
    std::vector<GtkWidget*> found;
    // Empty when no window is open.
    if (GtkWidget* window = openSettingsWindow())
        collect(window, name, found);
    return found;
}

std::vector<std::string> originLabels() {
    std::vector<std::string> texts;
    for (GtkWidget* label : widgetsNamed("origin-label")) {
        // Also checks that every origin label has markup off.
        EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
        texts.push_back(gtk_label_get_text(GTK_LABEL(label)));
    }
    return texts;
}

// The button of the row showing `origin`.
GtkWidget* removeButtonOf(const std::string& origin) {
    // Matches the label's text, which is the escaped shown form, then searches that label's row
    // box; administrator rows have no button and give null.
    for (GtkWidget* label : widgetsNamed("origin-label")) {
        if (gtk_label_get_text(GTK_LABEL(label)) != origin)
            continue;
        std::vector<GtkWidget*> buttons;
        collect(gtk_widget_get_parent(label), "remove-button", buttons);
        return buttons.empty() ? nullptr : buttons.front();
    }
    return nullptr;
}

// Clicks the middle of `widget` with the X server's pointer, once GTK has
// laid it out.
bool click(GtkWidget* widget) {
    GtkWidget* window = openSettingsWindow();
    // A width of 1 or less means GTK has not yet allocated the widget.
    if (!pumpUntil([&] { return gtk_widget_get_allocated_width(widget) > 1; }, 3s))
        return false;
    int x = 0, y = 0, originX = 0, originY = 0;
    // The widget's centre in window coordinates; adding the window's screen origin gives the root
    // coordinates for the pointer.
    if (!gtk_widget_translate_coordinates(widget, window,
                                          gtk_widget_get_allocated_width(widget) / 2,
                                          gtk_widget_get_allocated_height(widget) / 2, &x, &y))
        return false;
    gdk_window_get_origin(gtk_widget_get_window(window), &originX, &originY);
    // In from outside the window, as a hand would come; no --sync, which
    // waits for a motion that may not come.
    return runWhilePumping({"/usr/bin/xdotool", "mousemove", "0", "0", "sleep", "0.1", "mousemove",
                            std::to_string(originX + x), std::to_string(originY + y), "sleep",
                            "0.1", "click", "1"}) == 0;
}

std::vector<std::string> approvedOrigins() {
    std::vector<std::string> origins;
    for (const kelvane_sites::ApprovedSite& site : kelvane_sites::approvedSites())
        origins.push_back(site.origin);
    return origins;
}

// One X server and one GTK for the whole program: GTK cannot be set up
// twice. Started with the suite, after the test environment has cleared
// DISPLAY.
class SettingsViewGui : public ::testing::Test {
protected:
    // error_ keeps the first setup failure, so each test's SetUp fails with it instead of crashing
    // on a missing display.
    static void SetUpTestSuite() {
        server_ = new desktop_test::XServer();
        error_ = server_->start({.windowManager = false, .resourceExtension = true});
        if (error_.empty() && !gtk_init_check(nullptr, nullptr))
            error_ = "gtk_init_check failed on " + server_->name();
    }
    static void TearDownTestSuite() {
        // Destroying a window left open and pumping lets onDestroyed run before the server is
        // deleted.
        if (GtkWidget* window = openSettingsWindow())
            gtk_widget_destroy(window);
        pumpFor(100ms);
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(error_, "") << error_; }

    static desktop_test::XServer* server_;
    static std::string error_;
};

desktop_test::XServer* SettingsViewGui::server_ = nullptr;
std::string SettingsViewGui::error_;

// Takes a picture of the screen when KELVANE_VIEW_SCREENSHOT names a file.
void screenshot() {
    const char* file = std::getenv("KELVANE_VIEW_SCREENSHOT");
    // An unset or empty variable means no picture.
    if (file == nullptr || file[0] == '\0')
        return;
    pumpFor(300ms);
    // "import -window root" captures the whole screen.
    EXPECT_EQ(runWhilePumping({"/usr/bin/import", "-window", "root", file}), 0);
}

TEST_F(SettingsViewGui, RemoveAndTheLogSwitchActAsClicked) {
    ASSERT_TRUE(kelvane_sites::approveSite("https://trade.example"));
    ASSERT_TRUE(kelvane_sites::approveSite("https://other.example:8443"));
    ASSERT_EQ(qo::platform::regSetValue(Hive::LocalMachine, kelvane_sites::kMachineKey,
                                        kelvane_sites::kMachineValue,
                                        RegValue::string("https://firm.example")),
              RegStatus::Ok);

    bool logOn = false;
    std::vector<bool> asked;
    SettingsViewHooks hooks;
    hooks.logEnabled = [&] { return logOn; };
    hooks.setLogEnabled = [&](bool on) {
        asked.push_back(on);
        logOn = on;
    };
    // Sets English explicitly so the expected title and labels do not depend on earlier tests.
    kelvane_monitor::setSettingsViewLanguage(2);
    showSettingsView(hooks);
    GtkWidget* window = openSettingsWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(window); }, 5s));
    pumpFor(200ms);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "MZTKelvane settings");
    // The user's approvals come first, then the machine entry.
    EXPECT_EQ(originLabels(),
              (std::vector<std::string>{"https://trade.example", "https://other.example:8443",
                                        "https://firm.example"}));
    // The two user rows have Remove; the machine row has the administrator label instead.
    EXPECT_EQ(widgetsNamed("remove-button").size(), 2u);
    EXPECT_EQ(widgetsNamed("administrator-label").size(), 1u);
    screenshot();

    // A second call brings the same window forward.
    showSettingsView(hooks);
    EXPECT_EQ(openSettingsWindow(), window);

    GtkWidget* remove = removeButtonOf("https://trade.example");
    ASSERT_NE(remove, nullptr);
    // A real pointer click through the X server.
    ASSERT_TRUE(click(remove));
    // The store is polled because the click arrives through the X server and is handled only once
    // GTK pumps the event.
    EXPECT_TRUE(pumpUntil(
        [] { return approvedOrigins() == std::vector<std::string>{"https://other.example:8443"}; },
        3s));
    pumpFor(100ms);
    EXPECT_EQ(originLabels(),
              (std::vector<std::string>{"https://other.example:8443", "https://firm.example"}));

    std::vector<GtkWidget*> switches = widgetsNamed("log-switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_FALSE(gtk_switch_get_active(GTK_SWITCH(switches[0])));
    ASSERT_TRUE(click(switches[0]));
    EXPECT_TRUE(pumpUntil([&] { return !asked.empty(); }, 3s));
    EXPECT_EQ(asked, std::vector<bool>{true});
    // The switch is on, matching what logEnabled reports after the hook stored the request.
    EXPECT_TRUE(gtk_switch_get_active(GTK_SWITCH(switches[0])));

    // A refused change shows the state that holds.
    hooks.setLogEnabled = [&](bool on) { asked.push_back(on); };
    // Reopening installs the refusing hook on the window that is already open.
    showSettingsView(hooks);
    switches = widgetsNamed("log-switch");
    ASSERT_EQ(switches.size(), 1u);
    // A change made by code while updatingSwitch is false still reaches onLogSwitched, standing in
    // for a user's change.
    gtk_switch_set_active(GTK_SWITCH(switches[0]), FALSE);
    // The idle resync moves the switch back to on because logEnabled still reports true.
    EXPECT_TRUE(pumpUntil([&] { return gtk_switch_get_active(GTK_SWITCH(switches[0])); }, 3s));
    pumpFor(100ms);
    // Only the refused request is recorded; the resync's own move is not passed to the hook.
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
}

TEST_F(SettingsViewGui, HostileOriginsShowAsTextInTheChosenLanguage) {
    // A stored name with markup and a line feed.
    const std::string hostile = "<b>https://bank.example</b>\n<span size='90000'>x</span>";
    ASSERT_EQ(qo::platform::regSetValue(Hive::CurrentUser, kelvane_sites::kApprovedKey, hostile,
                                        RegValue::string("")),
              RegStatus::Ok);
    // Empty hooks: neither logEnabled nor setLogEnabled is set.
    showSettingsView({});
    ASSERT_NE(openSettingsWindow(), nullptr);
    // Changing the language while the window is open rebuilds its content, so widgets are looked
    // up again afterwards.
    kelvane_monitor::setSettingsViewLanguage(1);
    GtkWidget* window = openSettingsWindow();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window)), "MZTKelvane 設定");
    // The line feed and the space inside the span tag become \x0A and \x20; the tags stay as
    // characters.
    const std::string shown = "<b>https://bank.example</b>\\x0A<span\\x20size='90000'>x</span>";
    std::vector<std::string> labels = originLabels();
    EXPECT_NE(std::find(labels.begin(), labels.end(), shown), labels.end());
    // Without hooks the switch cannot be used.
    std::vector<GtkWidget*> switches = widgetsNamed("log-switch");
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_FALSE(gtk_widget_get_sensitive(switches[0]));

    GtkWidget* remove = removeButtonOf(shown);
    ASSERT_NE(remove, nullptr);
    // gtk_button_clicked emits the signal at once, so the handler has run and the store can be
    // checked without pumping.
    gtk_button_clicked(GTK_BUTTON(remove));
    std::vector<std::string> left = approvedOrigins();
    EXPECT_EQ(std::find(left.begin(), left.end(), hostile), left.end());
    labels = originLabels();
    EXPECT_EQ(std::find(labels.begin(), labels.end(), shown), labels.end());

    // Destroying the window runs onDestroyed, leaving no window; English is set again for later
    // tests.
    gtk_widget_destroy(window);
    EXPECT_EQ(openSettingsWindow(), nullptr);
    kelvane_monitor::setSettingsViewLanguage(2);
}

} // namespace
