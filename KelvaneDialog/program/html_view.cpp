// Display text in HTML comes from a web page and is shown to the person who
// must approve it. What the view renders is the whitelisted rewrite of it
// (sanitizeDisplayHtml): formatting tags without attributes and escaped
// text, so no style can hide a word that is signed. Around that the view
// stays locked as for any page content: no script runs, no plug-in starts,
// and nothing is loaded beyond the text itself (no network, no files, no
// navigation). Several fences stand, each enough on its own for some loads:
// a content security policy that allows nothing (no styles, no images), a
// navigation policy that refuses everything after the first load, a proxy
// that leads nowhere, an ephemeral context that keeps nothing.
#include <webkit2/webkit2.h>

#include "common.h"
#include "kelvane_dialog/html_whitelist.h"

namespace kelvane::dialog::program {

namespace {

constexpr const char* kContentPolicy =
    "default-src 'none'; style-src 'none'; img-src 'none'; font-src 'none'; "
    "form-action 'none'; base-uri 'none'";

WebKitWebContext* sharedContext() {
    static WebKitWebContext* context = [] {
        WebKitWebContext* c = webkit_web_context_new_ephemeral();
        webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_set_spell_checking_enabled(c, FALSE);
        // Whatever slips past the other fences meets a proxy on the loopback
        // discard port, where nothing listens.
        WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(c);
        WebKitNetworkProxySettings* proxy =
            webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);
        webkit_website_data_manager_set_network_proxy_settings(
            data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
        return c;
    }();
    return context;
}

WebKitSettings* lockedSettings() {
    WebKitSettings* s = webkit_settings_new();
    webkit_settings_set_enable_javascript(s, FALSE);
    webkit_settings_set_enable_javascript_markup(s, FALSE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // No-ops in current WebKit (plug-ins and Java are gone); kept so that an
    // older library cannot start one either.
    webkit_settings_set_enable_plugins(s, FALSE);
    webkit_settings_set_enable_java(s, FALSE);
    webkit_settings_set_enable_dns_prefetching(s, FALSE);
    webkit_settings_set_enable_hyperlink_auditing(s, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    webkit_settings_set_auto_load_images(s, FALSE);
    webkit_settings_set_enable_html5_local_storage(s, FALSE);
    webkit_settings_set_enable_html5_database(s, FALSE);
    webkit_settings_set_enable_page_cache(s, FALSE);
    webkit_settings_set_enable_webgl(s, FALSE);
    webkit_settings_set_enable_webaudio(s, FALSE);
    webkit_settings_set_enable_media(s, FALSE);
    webkit_settings_set_enable_mediasource(s, FALSE);
    webkit_settings_set_enable_media_stream(s, FALSE);
    webkit_settings_set_enable_encrypted_media(s, FALSE);
    webkit_settings_set_enable_webrtc(s, FALSE);
    webkit_settings_set_enable_fullscreen(s, FALSE);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_top_navigation_to_data_urls(s, FALSE);
    webkit_settings_set_allow_modal_dialogs(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return s;
}

// The view's own load of the text is the only one let through: it is
// decided before the first load has committed.
gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                      WebKitPolicyDecisionType type, gpointer) {
    bool allowed = false;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        bool first = g_object_get_data(G_OBJECT(view), "kelvane-loaded") == nullptr;
        allowed = first && uri != nullptr && g_str_equal(uri, "about:blank") &&
                  !webkit_navigation_action_is_user_gesture(action);
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        allowed =
            uri != nullptr && (g_str_equal(uri, "about:blank") || g_str_has_prefix(uri, "data:"));
    }
    if (allowed)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED)
        g_object_set_data(G_OBJECT(view), "kelvane-loaded", GINT_TO_POINTER(1));
}

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
    return TRUE;
}

GtkWidget* noNewWindow(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean noPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

} // namespace

GtkWidget* createHtmlView(const std::string& pageHtml) {
    WebKitSettings* settings = lockedSettings();
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sharedContext(), "settings", settings,
                     "default-content-security-policy", kContentPolicy, nullptr));
    g_object_unref(settings);
    auto* web = WEBKIT_WEB_VIEW(view);
    g_signal_connect(web, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
    g_signal_connect(web, "load-changed", G_CALLBACK(loadChanged), nullptr);
    g_signal_connect(web, "context-menu", G_CALLBACK(noContextMenu), nullptr);
    g_signal_connect(web, "create", G_CALLBACK(noNewWindow), nullptr);
    g_signal_connect(web, "permission-request", G_CALLBACK(noPermission), nullptr);
    // The same policy once more inside the document, for a library that
    // ignores the view's default policy.
    std::string document = std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                           kContentPolicy + "\">" + sanitizeDisplayHtml(pageHtml);
    webkit_web_view_load_html(web, document.c_str(), nullptr);
    return view;
}

void openTextViewer(Dialog& owner, const char* title, const std::string& text) {
    GtkWindow* viewer = owner.childWindow(title, 480, 400);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 6);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.data(),
                             static_cast<int>(text.size()));
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_container_add(GTK_CONTAINER(viewer), scroll);
    gtk_widget_show_all(GTK_WIDGET(viewer));
}

} // namespace kelvane::dialog::program
