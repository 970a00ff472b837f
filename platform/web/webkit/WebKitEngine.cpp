// The WebKitGTK 4.1 engine: a module of its own, loaded when the first web view is made and never
// linked into a program (loading WebKit costs about 35 MB).
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/ui/Application.h"
#include "platform/web/WebErrors.h"
#include "platform/web/WebView.h"

namespace velora::web {

namespace {

// Types without a case of their own, including ones a newer WebKit might add, become `other`, so a
// delegate gets a usable value for any input.
NavigationType navigationType(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
            return NavigationType::linkActivated;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
            return NavigationType::formSubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
            return NavigationType::backForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD:
            return NavigationType::reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
            return NavigationType::formResubmitted;
        default:
            return NavigationType::other;
    }
}

// Copies what the delegates need out of WebKit's object, so the result stays valid after the
// signal ends. `url` stays empty when there is no request or no address, and `create` relies on
// that to tell an unknown address from an approved one.
NavigationAction modelAction(WebKitNavigationAction* action, bool newWindow) {
    NavigationAction model;
    model.type = navigationType(webkit_navigation_action_get_navigation_type(action));
    if (WebKitURIRequest* request = webkit_navigation_action_get_request(action)) {
        if (const char* uri = webkit_uri_request_get_uri(request)) model.url = uri;
    }
    model.newWindow = newWindow;
    return model;
}

// Answers a kept policy decision once, with use or ignore.
Decision decisionFor(WebKitPolicyDecision* decision) {
    // The reference lets a delegate answer after the signal handler has returned. It is released
    // in the callback, which relies on Decision running it exactly once: a dropped Decision
    // answers false, so the reference is released on that path as well.
    g_object_ref(decision);
    return Decision([decision](bool allow) {
        if (allow) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        g_object_unref(decision);
    });
}

// Joins one WebView to one WebKit widget. Calls from the view go straight to WebKit, and WebKit's
// signals come back through static handlers that find this object in their last argument and call
// the view's engine functions. The view owns the engine, so a delegate that releases the view
// during a signal can destroy this object too.
class WebKitEngine final : public WebEngine {
public:
    WebKitEngine(WebView& view, WebKitWebContext* context, const Configuration& configuration, WebKitWebView* related)
        : view_(view) {
        GtkWidget* widget =
            related ? webkit_web_view_new_with_related_view(related) : webkit_web_view_new_with_context(context);
        // A new GTK widget has a floating reference; sinking it makes it ours, independent of any
        // container the widget is put in. The destructor's idle callback gives it back.
        native_ = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
        WebKitSettings* settings = webkit_web_view_get_settings(native_);
        webkit_settings_set_enable_javascript(settings, configuration.javaScriptEnabled);
        webkit_settings_set_javascript_can_open_windows_automatically(
            settings, configuration.javaScriptCanOpenWindowsAutomatically);
        webkit_settings_set_enable_fullscreen(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        connect();
        gtk_widget_show(widget);
    }

    ~WebKitEngine() override {
        // Matches handlers by their data pointer, so each signal connected in connect() has to
        // pass `this`. The widget outlives this object until the idle callback runs, and a handler
        // left connected would be called with a dangling pointer.
        g_signal_handlers_disconnect_matched(native_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
        // Destroyed on a later turn, never inside one of its own signals; that ends its web process.
        g_idle_add(
            [](gpointer data) -> gboolean {
                gtk_widget_destroy(GTK_WIDGET(data));
                g_object_unref(data);
                return G_SOURCE_REMOVE;
            },
            native_);
    }

    void loadHTML(const std::string& html, const std::optional<std::string>& base) override {
        // With no base, WebKit uses about:blank as the page's address.
        webkit_web_view_load_html(native_, html.c_str(), base ? base->c_str() : nullptr);
    }
    void load(const std::string& url, bool reloadIgnoringCache) override {
        WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
        if (reloadIgnoringCache) {
            if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
                soup_message_headers_replace(headers, "Cache-Control", "no-cache");
                soup_message_headers_replace(headers, "Pragma", "no-cache");
            }
        }
        webkit_web_view_load_request(native_, request);
        g_object_unref(request);
    }
    void reload() override { webkit_web_view_reload(native_); }
    void stopLoading() override { webkit_web_view_stop_loading(native_); }
    void goBack() override { webkit_web_view_go_back(native_); }
    void goForward() override { webkit_web_view_go_forward(native_); }
    bool canGoBack() const override { return webkit_web_view_can_go_back(native_); }
    bool canGoForward() const override { return webkit_web_view_can_go_forward(native_); }
    std::optional<std::string> currentURL() const override {
        // WebKit returns null until something has been loaded; that becomes an empty optional, as
        // std::string can't be built from null.
        const char* uri = webkit_web_view_get_uri(native_);
        return uri ? std::optional<std::string>(uri) : std::nullopt;
    }
    void setBackForwardGestures(bool enabled) override {
        webkit_settings_set_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(native_), enabled);
    }
    void* nativeWidget() const override { return native_; }

    WebKitWebView* native() const { return native_; }

private:
    void connect() {
        // Handlers that return a gboolean stop WebKit's default handling with TRUE and let it go
        // on with FALSE. The inline ones need the leading plus, which turns the lambda into the
        // plain function pointer that G_CALLBACK can cast.
        g_signal_connect(native_, "decide-policy", G_CALLBACK(decidePolicy), this);
        g_signal_connect(native_, "load-changed", G_CALLBACK(loadChanged), this);
        g_signal_connect(native_, "load-failed", G_CALLBACK(loadFailed), this);
        g_signal_connect(
            native_, "load-failed-with-tls-errors",
            G_CALLBACK(+[](WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer) -> gboolean {
                return FALSE;  // load-failed follows
            }),
            this);
        g_signal_connect(native_, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                             static_cast<WebKitEngine*>(self)->view_.engineTerminated();
                         }),
                         this);
        g_signal_connect(native_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             static_cast<WebKitEngine*>(self)->view_.engineClose();
                         }),
                         this);
        g_signal_connect(native_, "create", G_CALLBACK(create), this);
        // What a page may not do without a delegate of ours: no dialogs, files, printing,
        // permissions or notifications.
        g_signal_connect(native_, "script-dialog",
                         G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog*, gpointer) -> gboolean {
                             return TRUE;  // confirm answers false, prompt none
                         }),
                         this);
        g_signal_connect(native_, "run-file-chooser",
                         G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer) -> gboolean {
                             webkit_file_chooser_request_cancel(request);
                             return TRUE;
                         }),
                         this);
        g_signal_connect(native_, "print",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPrintOperation*, gpointer) -> gboolean { return TRUE; }),
                         this);
        g_signal_connect(native_, "permission-request",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                             webkit_permission_request_deny(request);
                             return TRUE;
                         }),
                         this);
        g_signal_connect(native_, "show-notification",
                         G_CALLBACK(+[](WebKitWebView*, WebKitNotification*, gpointer) -> gboolean { return TRUE; }),
                         this);
    }

    // Turns WebKit's three kinds of policy question into the view's two. TRUE tells WebKit that
    // the answer comes from here, now or later through the kept decision; FALSE leaves an unknown
    // kind to WebKit's default.
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
        auto* engine = static_cast<WebKitEngine*>(self);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                NavigationAction action =
                    modelAction(webkit_navigation_policy_decision_get_navigation_action(navigation), false);
                engine->view_.engineDecideAction(action, decisionFor(decision));
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
                auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                NavigationAction action =
                    modelAction(webkit_navigation_policy_decision_get_navigation_action(navigation), true);
                // `create` follows an allowed one and must not ask again.
                Decision answer = decisionFor(decision);
                // Wraps the real decision so that an approval is also noted for `create`. The
                // inner Decision sits in a shared_ptr because it is moved into a callback that may
                // have to be copyable. `allowed` is a shared pointer of its own, so an answer
                // given after the engine is gone still writes to live memory.
                engine->view_.engineDecideAction(
                    action, Decision([allowed = engine->allowedNewWindow_, url = action.url,
                                      answer = std::make_shared<Decision>(std::move(answer))](bool allow) {
                        // Noted before WebKit is told, so the address is already in place when
                        // `create` looks for it. A refusal leaves the slot as it was.
                        if (allow) *allowed = url;
                        allow ? answer->allow() : answer->cancel();
                    }));
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                NavigationResponse model;
                // True only for the main document of the main frame, so delegates can tell the
                // page itself from frames and other resources.
                model.mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(response);
                WebKitURIResponse* uriResponse = webkit_response_policy_decision_get_response(response);
                if (const char* uri = webkit_uri_response_get_uri(uriResponse)) model.url = uri;
                if (const char* mime = webkit_uri_response_get_mime_type(uriResponse)) model.mimeType = mime;
                engine->view_.engineDecideResponse(model, decisionFor(decision));
                return TRUE;
            }
            default:
                return FALSE;
        }
    }

    // Tracks how far the load has come, which loadFailed needs to classify an error. The flags are
    // set before the view is called, as that call may end with this engine destroyed; nothing here
    // touches the engine afterwards.
    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto* engine = static_cast<WebKitEngine*>(self);
        switch (event) {
            case WEBKIT_LOAD_STARTED:
                // Both flags describe a single load. A leftover `committed_` would make the next
                // early failure look like a late one, and a leftover `failed_` would swallow the
                // next page's finish.
                engine->committed_ = false;
                engine->failed_ = false;
                engine->view_.engineStarted();
                break;
            case WEBKIT_LOAD_COMMITTED:
                engine->committed_ = true;
                break;
            case WEBKIT_LOAD_FINISHED:
                // WebKit ends a failed load with "finished" too; the failure was its end.
                if (!engine->failed_) engine->view_.engineFinished();
                break;
            default:
                break;
        }
    }

    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer self) {
        auto* engine = static_cast<WebKitEngine*>(self);
        // Set before the view hears of the failure: the "finished" event that follows must find
        // it, and the engine may no longer exist once engineFailed returns.
        engine->failed_ = true;
        // A GError domain is a number assigned at run time, while mapEngineError works on names.
        // Domains other than the two compared here, such as TLS errors, pass under their
        // registered name.
        std::string domain = error->domain == WEBKIT_NETWORK_ERROR  ? std::string(networkErrorDomain)
                             : error->domain == WEBKIT_POLICY_ERROR ? std::string(policyErrorDomain)
                                                                    : g_quark_to_string(error->domain);
        // A failure before the commit is provisional, meaning the new page had not yet replaced
        // the old one. One after the commit concerns the page being shown.
        engine->view_.engineFailed(mapEngineError(domain, error->code), !engine->committed_);
        return TRUE;  // never the engine's own error page
    }

    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
        auto* engine = static_cast<WebKitEngine*>(self);
        const NavigationAction model = modelAction(action, true);
        // A script's window.open comes here without a policy decision: it gets the one a link with
        // a target gets, answered at once (a later answer counts as a refusal).
        if (std::exchange(*engine->allowedNewWindow_, std::nullopt) != model.url || !model.url) {
            // Shared rather than a local variable, because a delegate may keep the decision and
            // answer after this function has returned.
            auto allowed = std::make_shared<bool>(false);
            engine->view_.engineDecideAction(model, Decision([allowed](bool allow) { *allowed = allow; }));
            if (!*allowed) return nullptr;
        }
        auto popup = engine->view_.engineCreatePopup(model);
        // A view without an engine has no widget to hand over, so it counts as a refusal too.
        if (!popup || !popup->nativeWidget()) return nullptr;
        // The new view's owner keeps it; WebKit takes its own reference.
        return GTK_WIDGET(popup->nativeWidget());
    }

    // A plain reference is enough, since the view owns this engine and the destructor disconnects
    // the signals that use it.
    WebView& view_;
    WebKitWebView* native_;
    bool committed_ = false;
    bool failed_ = false;
    // The address of the new-window action last allowed, until its `create`.
    std::shared_ptr<std::optional<std::string>> allowedNewWindow_ = std::make_shared<std::optional<std::string>>();
};

class WebKitFactory final : public WebEngineFactory {
public:
    std::unique_ptr<WebEngine> make(WebView& view, const Configuration& configuration, WebView* related) override {
        WebKitWebView* relatedNative = nullptr;
        // The cast expects the opener's engine to come from this factory too. An opener without an
        // engine gives a null pointer, and the pop-up is then built on a context like an ordinary
        // view.
        if (related && related->engine()) relatedNative = WEBKIT_WEB_VIEW(related->engine()->nativeWidget());
        return std::make_unique<WebKitEngine>(view, contextFor(configuration), configuration, relatedNative);
    }

    void trustCertificateForHost(const std::string& pem, const std::string& host) override {
        GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, nullptr);
        if (!certificate) return;
        // Remembered as well as applied to the existing contexts below, because contextFor has to
        // repeat it for contexts made later. The list keeps the reference that creating the
        // certificate returned. Text that doesn't parse as PEM changes nothing.
        trusted_.push_back({certificate, host});
        for (auto& [store, context] : contexts_)
            webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
    }

private:
    WebKitWebContext* contextFor(const Configuration& configuration) {
        // One ephemeral context per data store: cookies and storage in memory, shared by its views.
        std::erase_if(contexts_, [](auto& entry) {
            // Entries hold the store weakly, so a context's place here ends with the last user of
            // its data. This clean-up comes before the search below, where an expired entry would
            // lock to null and match a configuration that has no store.
            if (!entry.first.expired()) return false;
            g_object_unref(entry.second);
            return true;
        });
        for (auto& [store, context] : contexts_) {
            // Views with the same store object get the same context, which is how they come to
            // share cookies. Identity counts, not equal contents.
            if (store.lock() == configuration.dataStore) return context;
        }
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        g_signal_connect(context, "download-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                             webkit_download_cancel(download);  // nothing is written to the user's folders
                         }),
                         nullptr);
        // Runs before the context is handed out, so the first load on it already accepts these
        // certificates.
        for (auto& [certificate, host] : trusted_) {
            webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
        }
        // The list keeps the reference from creation, and callers get a borrowed pointer that they
        // must not release.
        contexts_.emplace_back(configuration.dataStore, context);
        return context;
    }

    std::vector<std::pair<std::weak_ptr<DataStore>, WebKitWebContext*>> contexts_;
    std::vector<std::pair<GTlsCertificate*, std::string>> trusted_;
};

}  // namespace

}  // namespace velora::web

// The module's entry point. C linkage keeps the name unmangled so it can be looked up after
// loading, and default visibility exports it even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) velora::web::WebEngineFactory* velora_web_engine_factory() {
    // Built on the first call and the same object on later ones, so its contexts and certificates
    // are shared across the process. The caller must not delete it.
    static velora::web::WebKitFactory factory;
    return &factory;
}
