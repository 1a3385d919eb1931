// The tray on GTK 3: libayatana-appindicator for the icon and its menu
// (exported over D-Bus to the panel), libnotify for balloons.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <string>
#include <utility>

#include "about_text.h"
#include "balloon_texts.h"
#include "debug_mode.h"
#include "kelvane/log.h"
#include "key_sequence.h"
#include "menu_model.h"
#include "monitor_actions.h"
#include "platform/folders.h"
#include "platform/screen_capture.h"
#include "tray.h"
#include "update_check.h"

#if __has_include("kelvane_monitor/settings_view.h") && defined(KELVANE_HAVE_SETTINGS_VIEW)
#include "kelvane_monitor/settings_view.h"
// Set to 1 only when the settings view header is present and the build asks for it. This switches
// the settings view's language calls, showSettings' body and the menu's Settings item.
#define KELVANE_SETTINGS_VIEW 1
#else
#define KELVANE_SETTINGS_VIEW 0
#endif

namespace kelvane_monitor {

namespace {

constexpr char kAppName[] = "MZTKelvane";
constexpr char kAboutTitle[] = "MZTKelvane Monitor";
// The icons 101, 104 and 105, installed in "icons" beside the program.
constexpr char kIconNormal[] = "mztkelvane-normal";
constexpr char kIconRunning[] = "mztkelvane-running";
constexpr char kIconEnded[] = "mztkelvane-ended";

// An empty value counts as unset, so "DISPLAY=" in the environment is treated like no DISPLAY at
// all.
bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

} // namespace

// Owned by Tray through impl_. Non-atomic members are touched only on the GTK thread, while
// onPrint reads screenshot and closing from the Print key's thread.
struct Tray::Impl {
    TrayOptions options;
    Language language = kLanguageEnglish;
    // Read by the Print key's thread.
    std::atomic<bool> silent{false};
    std::atomic<bool> screenshot{false};
    // Set once in create; while false, watchPrintKey does nothing whatever the screenshot setting
    // is.
    bool screenCapture = false;

    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* about = nullptr;
    KeySequenceMatcher keys;
    // The component list is built on the first About box only, with the version label in the
    // language of that moment, and then reused.
    bool componentsListed = false;
    std::string components;
    bool notifications = false;
    // At most one idle rebuild is pending at a time; further requests before it runs are dropped.
    bool rebuildQueued = false;
    std::atomic<bool> closing{false};
    qo::platform::PrintKeyWatcher printKey;

    // The Print key watcher is stopped first, so no capture can start during teardown. The
    // indicator is set passive before it is released, and its menu is destroyed only after the
    // indicator lets go of it.
    ~Impl() {
        printKey.stop();
        if (about != nullptr)
            gtk_widget_destroy(about);
        if (indicator != nullptr) {
            app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator);
        }
        if (menu != nullptr)
            gtk_widget_destroy(menu);
        if (notifications)
            notify_uninit();
    }

    // ---- Menu ---------------------------------------------------------------

    MenuState menuState() const {
        // A snapshot for one build of the menu; serviceRunning comes from the keeper's shared
        // state.
        MenuState state;
        state.serviceRunning = keeperShared().serviceRunning.load();
        state.language = language;
        state.silentMode = silent.load();
        state.debugMode = debugModeOn();
        state.screenshotEnabled = screenshot.load();
        state.screenCaptureAvailable = screenCapture;
        state.settingsViewAvailable = KELVANE_SETTINGS_VIEW != 0;
        return state;
    }

    static void onActivate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The id was stored on the widget under "kelvane-command" by buildMenu.
        self->command(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "kelvane-command")));
    }

    // Recursive for submenus, with aboutItem receiving the About item at whatever depth it sits.
    // The radio group starts empty on each call, so all radio items of one menu level form one
    // group, even across separators.
    GtkWidget* buildMenu(const std::vector<MenuItem>& items, GtkWidget** aboutItem) {
        GtkWidget* shell = gtk_menu_new();
        GSList* group = nullptr;
        std::vector<GtkWidget*> commands;
        for (const MenuItem& entry : items) {
            GtkWidget* widget = nullptr;
            switch (entry.kind) {
            case MenuItemKind::Separator:
                widget = gtk_separator_menu_item_new();
                break;
            case MenuItemKind::Submenu:
                widget = gtk_menu_item_new_with_label(entry.label.c_str());
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget),
                                          buildMenu(entry.children, aboutItem));
                break;
            case MenuItemKind::Radio:
                widget = gtk_radio_menu_item_new_with_label(group, entry.label.c_str());
                group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(widget));
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
                break;
            case MenuItemKind::Check:
                widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
                break;
            case MenuItemKind::Command:
                widget = gtk_menu_item_new_with_label(entry.label.c_str());
                break;
            }
            gtk_widget_set_sensitive(widget, entry.enabled);
            // Separators and submenus carry command 0 and get neither data nor an activate
            // handler.
            if (entry.command != 0) {
                g_object_set_data(G_OBJECT(widget), "kelvane-command",
                                  GINT_TO_POINTER(entry.command));
                commands.push_back(widget);
            }
            if (entry.command == kCommandAbout)
                *aboutItem = widget;
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
        }
        // Connected once the ticks are set: setting them emits "activate".
        for (GtkWidget* widget : commands)
            g_signal_connect(widget, "activate", G_CALLBACK(onActivate), this);
        gtk_widget_show_all(shell);
        return shell;
    }

    // A panel shows the menu it reads from the indicator: the whole menu is
    // built again from the model whenever something it shows changes.
    void rebuildMenu() {
        GtkWidget* aboutItem = nullptr;
        // The model is built fresh from the current state each time, so every tick and label
        // reflects menuState at this moment.
        GtkWidget* fresh = buildMenu(buildMenuModel(menuState()), &aboutItem);
        app_indicator_set_menu(indicator, GTK_MENU(fresh));
        // No double click on a StatusNotifier icon: the secondary activation
        // (a middle click) opens the about box instead.
        app_indicator_set_secondary_activate_target(indicator, aboutItem);
        // The indicator let go of the old menu; its window goes too.
        if (menu != nullptr)
            gtk_widget_destroy(menu);
        menu = fresh;
    }

    // Never from inside a menu item's own signal: the item would go mid-call.
    void queueRebuild() {
        // Several changes in one pass of the loop, for example a debug switch and a service event,
        // lead to a single rebuild.
        if (rebuildQueued)
            return;
        rebuildQueued = true;
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                self->rebuildQueued = false;
                // closing is set by ~Tray before it drains pending sources; this check keeps a
                // drained rebuild from building a menu during teardown.
                if (!self->closing.load())
                    self->rebuildMenu();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // ---- Balloons -----------------------------------------------------------

    void balloon(const std::string& text) {
        // Silent mode suppresses every balloon, including the debug, language and capture ones.
        // notifications is false when notify_init failed.
        if (silent.load() || !notifications)
            return;
        // The text goes in as the summary with no body; the icon is the normal tray icon.
        NotifyNotification* note = notify_notification_new(text.c_str(), nullptr, kIconNormal);
        GError* error = nullptr;
        if (!notify_notification_show(note, &error)) {
            logWarning("Balloon: ", error != nullptr ? error->message : "fail");
            g_clear_error(&error);
        }
        g_object_unref(note);
    }

    // ---- Commands -----------------------------------------------------------

    void saveSettings() {
        // The atomics are copied into options.settings first, so the file always holds the current
        // values together with the autoCheckUpdate value kept there.
        options.settings.silentMode = silent.load();
        options.settings.screenshot = screenshot.load();
        kelvane_monitor::saveSettings(options.settingsPath, options.settings);
    }

    void closeAbout() {
        if (about != nullptr)
            gtk_widget_destroy(about); // "destroy" clears the pointer
    }

    // The box is closed because its text is chosen by debug mode when it opens; a reopened box
    // shows the text for the new mode.
    void debugOn() {
        closeAbout();
        turnDebugModeOn();
        balloon(trayText(language, TextSlot::DebugOn));
        queueRebuild();
    }

    void debugOff() {
        closeAbout();
        turnDebugModeOff();
        balloon(trayText(language, TextSlot::DebugOff));
        queueRebuild();
    }

    void switchLanguage(Language chosen) {
        // Only the in-memory language changes; nothing is written to the settings file, which
        // holds no language.
        language = chosen;
#if KELVANE_SETTINGS_VIEW
        setSettingsViewLanguage(language);
#endif
        balloon(languageSwitchBalloon(language));
        queueRebuild();
    }

    void command(int id) {
        const char* logText = commandLogText(id);
        if (logText[0] != '\0')
            logNormal(logText, "");
        // Language commands are handled before the switch. For example, kCommandJapanese gives a
        // nonzero language, the tray switches to it, and the command ends there.
        if (const int chosen = languageOfCommand(id)) {
            switchLanguage(static_cast<Language>(chosen));
            return;
        }
        switch (id) {
        // The older final id and the Quit id lead to the same final action.
        case kCommandFinalOld:
        case kCommandQuit:
            finalAction();
            break;
        case kCommandStop:
            stopAction();
            break;
        case kCommandStart:
            startAction();
            break;
        case kCommandRestart:
            restartAction();
            break;
        case kCommandAbout:
            showAbout();
            break;
        case kCommandDebugOnOld:
        case kCommandDebugOn:
            debugOn();
            break;
        case kCommandDebugOffOld:
        case kCommandDebugOff:
            debugOff();
            break;
        case kCommandSystemHint:
            // The toggle is a separate load and store; only the GTK thread writes silent.
            silent.store(!silent.load());
            saveSettings();
            queueRebuild();
            break;
        case kCommandScreenshots:
            screenshot.store(!screenshot.load());
            // The Print key grab is started or stopped to match the new setting before it is
            // saved.
            watchPrintKey();
            saveSettings();
            queueRebuild();
            break;
        case kCommandCheckUpdate:
            (void)runUpdateCheck();
            break;
        case kCommandAutoCheckUpdate:
            // Only the stored setting changes; the menu is not rebuilt here.
            options.settings.autoCheckUpdate = !options.settings.autoCheckUpdate;
            saveSettings();
            break;
        case kCommandSettings:
            showSettings();
            break;
        default:
            logNormalInt("Unknown command: ", id);
            break;
        }
    }

    // In a build without the settings view, kCommandSettings does nothing.
    void showSettings() {
#if KELVANE_SETTINGS_VIEW
        SettingsViewHooks hooks;
        hooks.logEnabled = [] { return debugModeOn(); };
        hooks.setLogEnabled = [this](bool on) {
            // The hook switches only when the state differs, and it goes through debugOn or
            // debugOff so that the balloon and the menu rebuild follow.
            if (on != debugModeOn())
                on ? debugOn() : debugOff();
        };
        showSettingsView(hooks);
#endif
    }

    // ---- About box ----------------------------------------------------------

    static gboolean onAboutKey(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        char code[16];
        // Every key is logged as its hex keyval. A shifted A logs "41" but is matched as 0x61
        // after gdk_keyval_to_lower, so case does not matter for the sequences.
        std::snprintf(code, sizeof code, "%X", event->keyval);
        logNormal("User pressed: ", code);
        if (self->keys.press(gdk_keyval_to_lower(event->keyval))) {
            // Switching closes the box; the key event ends here.
            debugModeOn() ? self->debugOff() : self->debugOn();
            return TRUE;
        }
        // FALSE lets the dialog handle keys that complete no sequence, such as Enter on the OK
        // button.
        return FALSE;
    }

    void showAbout() {
        if (about != nullptr)
            return; // one at a time
        // Debug mode is read once, when the box opens; the text does not follow later changes
        // while it stays open.
        const bool debug = debugModeOn();
        if (!componentsListed) {
            components = listComponents(qo::platform::dataFolderPath(),
                                        trayText(language, TextSlot::VersionLabel));
            componentsListed = true;
        }
        const std::string text =
            fillAboutText(trayText(language, debug ? TextSlot::AboutDebug : TextSlot::AboutNormal),
                          aboutValuesOfThisBuild(components));
        // The text is passed through "%s", so any percent sign in it is not taken as a format
        // directive.
        about = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                       GTK_BUTTONS_OK, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(about), kAboutTitle);
        gtk_window_set_icon_name(GTK_WINDOW(about), kIconNormal);
        gtk_window_set_keep_above(GTK_WINDOW(about), TRUE);
        // Each box starts its key sequences from scratch.
        keys.clear();
        // The hidden sequences are read from this box's own key events only.
        g_signal_connect(about, "key-press-event", G_CALLBACK(onAboutKey), this);
        g_signal_connect_swapped(about, "response", G_CALLBACK(gtk_widget_destroy), about);
        // The unary plus turns the capture-less lambda into a plain function pointer for
        // G_CALLBACK. Clearing about here is what lets closeAbout and showAbout tell that no box
        // is open.
        g_signal_connect(about, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<Impl*>(data)->about = nullptr;
                         }),
                         this);
        gtk_widget_show_all(about);
        gtk_window_present(GTK_WINDOW(about));
    }

    // ---- The gateway's starts -----------------------------------------------

    struct ServiceEvent {
        // Allocated by post on the thread that reports the gateway's starts, and freed by
        // onServiceEvent on the GTK thread. flag means restarted when starting and restart pending
        // otherwise.
        Impl* self;
        bool starting;
        bool flag; // restarted / restart pending
    };

    // This runs on the GTK thread through g_idle_add. The event is freed even when closing skips
    // the work, which is what lets ~Tray drain it.
    static gboolean onServiceEvent(gpointer data) {
        auto* event = static_cast<ServiceEvent*>(data);
        Impl* self = event->self;
        if (!self->closing.load()) {
            if (event->starting) {
                app_indicator_set_icon_full(self->indicator, kIconRunning, kAppName);
                if (auto text = startingBalloon(self->language, event->flag, self->silent.load()))
                    self->balloon(*text);
            } else {
                app_indicator_set_icon_full(self->indicator, kIconEnded, kAppName);
                if (auto text = endedBalloon(self->language, event->flag, self->silent.load()))
                    self->balloon(*text);
            }
            self->queueRebuild();
        }
        delete event;
        return G_SOURCE_REMOVE;
    }

    void post(bool starting, bool flag) {
        g_idle_add(onServiceEvent, new ServiceEvent{this, starting, flag});
    }

    // ---- Screen capture -----------------------------------------------------

    struct CaptureDone {
        Impl* self;
        std::string path;
    };

    // The Print key is grabbed only while captures are on: a grab takes the
    // key from every other program (the desktop's own screenshot tool).
    void watchPrintKey() {
        // A missing screen capture turns the Print key grab off for good, whatever the screenshot
        // setting says.
        if (!screenCapture)
            return;
        if (!screenshot.load()) {
            printKey.stop();
            return;
        }
        // A running watcher is left as it is, so toggling captures on twice never starts a second
        // grab.
        if (printKey.running())
            return;
        // On a failed start the screenshot setting stays on; only the warning shows that no
        // capture will happen.
        if (!printKey.start([this] { onPrint(); }))
            logWarning("Screen capture: ",
                       "the Print key cannot be watched (another program holds it)");
    }

    // On the Print key's thread.
    void onPrint() {
        // This is checked again because the setting or teardown can change on the GTK thread after
        // the key press reached this thread.
        if (!screenshot.load() || closing.load())
            return;
        std::string error;
        // The capture runs on the Print key's thread, so the GTK loop is not held while the screen
        // is written to the desktop folder.
        const std::string path =
            qo::platform::captureScreenToFolder(qo::platform::desktopFolder(), &error);
        if (path.empty()) {
            logWarning("Screen capture: ", error.c_str());
            return;
        }
        logNormal("Screen capture: ", path.c_str());
        // The balloon must be shown on the GTK thread, so the path is copied into a heap object
        // that the idle callback frees after using it.
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* done = static_cast<CaptureDone*>(data);
                if (!done->self->closing.load())
                    done->self->balloon(captureBalloon(done->self->language, done->path));
                delete done;
                return G_SOURCE_REMOVE;
            },
            new CaptureDone{this, path});
    }
};

// The order matters: display check, GTK init, then notifications, the indicator and its menu. The
// icon turns active only after its menu is set, and the Print key is watched last.
std::unique_ptr<Tray> Tray::create(const TrayOptions& options) {
    if (!envSet("DISPLAY") && !envSet("WAYLAND_DISPLAY")) {
        logNormal("Tray: ",
                  "no display (DISPLAY, WAYLAND_DISPLAY); the monitor runs without an icon");
        return nullptr;
    }
    // GTK is initialised without command-line arguments; a false result means no display
    // connection.
    if (!gtk_init_check(nullptr, nullptr)) {
        logWarning("Tray: ", "the display cannot be opened; the monitor runs without an icon");
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->language = options.language;
    impl->silent.store(options.settings.silentMode);
    impl->screenshot.store(options.settings.screenshot);
    impl->screenCapture = qo::platform::screenCaptureAvailable();

    impl->notifications = notify_init(kAppName);
    if (!impl->notifications)
        logWarning("Balloon: ", "no notifications");

    impl->indicator =
        app_indicator_new(kAppName, kIconNormal, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Icon names resolve against the "icons" folder beside the program.
    const std::string icons = qo::platform::programFolder() + "/icons";
    app_indicator_set_icon_theme_path(impl->indicator, icons.c_str());
    app_indicator_set_icon_full(impl->indicator, kIconNormal, kAppName);
    app_indicator_set_title(impl->indicator, kAppName);
    // The handler only logs whether a panel shows the icon; it needs no user data.
    g_signal_connect(impl->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer) {
                         logNormal("Tray: ", connected ? "icon shown by the panel"
                                                       : "no panel shows the icon");
                     }),
                     nullptr);
#if KELVANE_SETTINGS_VIEW
    setSettingsViewLanguage(impl->language);
#endif
    impl->rebuildMenu();
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);

    if (impl->screenCapture)
        impl->watchPrintKey();
    else
        logNormal("Screen capture: ", "not available without an X display");
    logNormal("Tray: ", "on");
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
    // closing is raised first, so drained callbacks skip GTK work but still free what they carry.
    // The Print key is stopped so that no new capture event is queued while the queue is emptied.
    impl_->closing.store(true);
    impl_->printKey.stop();
    // Events the keeper or the Print key queued free themselves.
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

KeeperObserver Tray::keeperObserver() {
    Impl* self = impl_.get();
    KeeperObserver observer;
    // The observer holds a raw Impl pointer, valid only while this Tray lives.
    observer.starting = [self](bool restarted) { self->post(true, restarted); };
    observer.ended = [self](bool restartPending) { self->post(false, restartPending); };
    return observer;
}

void Tray::run(const std::function<bool()>& shouldEnd) {
    // The Poll lives on run's stack. The timeout removes itself on the tick that quits the loop,
    // so the pointer is not used once that quit has happened.
    struct Poll {
        const std::function<bool()>* shouldEnd;
    } poll{&shouldEnd};
    g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
            if (!(*static_cast<Poll*>(data)->shouldEnd)())
                return G_SOURCE_CONTINUE;
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        &poll);
    gtk_main();
    // The icon goes with the monitor.
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
}

} // namespace kelvane_monitor
