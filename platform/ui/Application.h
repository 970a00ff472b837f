#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/Backend.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Style.h"
#include "runtime/MainExecutor.h"
#include "runtime/Subscription.h"

namespace velora::statusitem {
class Menu;
}

namespace velora::ui {

class Window;

enum class ActivationPolicy { regular, accessory, prohibited };
enum class TerminateReply { now, later, cancel };

// Called on the main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    virtual bool applicationShouldTerminateAfterLastWindowClosed() = 0;
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
    virtual TerminateReply applicationShouldTerminate() = 0;
    virtual void applicationWillTerminate() = 0;
};

// The application object: its main executor, the windows it knows, the back-end that shows them,
// and the termination protocol. One per process (`shared()`); main thread only.
//
// Back-ends: until `setToolkitModule` names the GTK module, windows live in the model only (the
// headless back-end with fake metrics; every test). With a module named, nothing of the toolkit is
// loaded until the first window or alert is shown; when it cannot start (no display), nothing is
// shown and windows stay invisible.
class Application {
public:
    static Application& shared();

    MainExecutor& executor() const;
    // The entry point (a GLibExecutor) or a test (a ManualExecutor); must outlive its use.
    void setExecutor(MainExecutor& executor);
    // True on the thread that runs the main executor's jobs (set by the first `setExecutor`).
    bool isMainThread() const;

    // Replaces the back-end (tests: a headless one with their own screens and metrics).
    void setBackend(std::shared_ptr<Backend> backend);
    // The toolkit module to load, by absolute path, on the first window shown.
    void setToolkitModule(std::filesystem::path module);
    // The back-end that measures and shows: the loaded toolkit, else the headless one.
    Backend& backend();
    // The back-end for showing a window: loads the toolkit module on first use. Null when the
    // toolkit cannot start.
    Backend* backendForShowing();
    bool toolkitLoaded() const;

    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }
    void setActivationPolicy(ActivationPolicy policy) { policy_ = policy; }
    ActivationPolicy activationPolicy() const { return policy_; }
    void activateIgnoringOtherApps() { ++activations_; }

    // Linux has no global menu bar: the main menu's key equivalents become Control shortcuts of our
    // windows. Only the model's inline accessors are used, so the layer needs no menu library.
    void setMainMenu(std::shared_ptr<statusitem::Menu> menu) { mainMenu_ = std::move(menu); }
    const std::shared_ptr<statusitem::Menu>& mainMenu() const { return mainMenu_; }
    // Control+`key` in one of our windows: the first enabled main-menu item (submenus included)
    // with that key equivalent and a target performs its action. False: the key goes on to the
    // focused control (the edit entries have no target; GTK's text widgets answer those keys).
    bool performKeyEquivalent(std::string_view key);

    // Posts applicationDidFinishLaunching and runs the main executor's loop. A GLibExecutor's loop
    // runs until the process ends in `exitNow` (with a test's exit hook: until exitNow was asked);
    // a ManualExecutor runs what is due now and returns, and the test drives the rest.
    void run();

    // Single instance on the session bus: owns `busName` ("do not queue") and serves Reopen() on
    // "/<busName with / for .>/Application", interface "<busName>.Application"; a Reopen() posts
    // applicationShouldHandleReopen(hasVisibleWindows()). When another process owns the name,
    // calls its Reopen() (1 s limit) and answers false. No session bus: true, the run goes on.
    // Throws std::invalid_argument for a name that is not a valid bus name.
    bool claimSingleInstance(std::string_view busName);

    // SIGTERM, SIGINT and SIGHUP reach `handler` on the main executor (default: `terminate()`,
    // which a pending termination ignores). Needs a GLibExecutor; calling again replaces it.
    void handleTerminationSignals(std::function<void(int signal)> handler = {});
    int activationCount() const { return activations_; }
    bool isActive() const { return active_; }
    Subscription subscribeDidBecomeActive(std::function<void()> observer);

    // The should-terminate protocol: ignored while one is pending; `now` and a later `true` reply
    // run applicationWillTerminate and exit with status 0.
    void terminate();
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool terminationPending() const { return terminationPending_; }
    // Runs the exit preparation (the shell drains its log there), flushes stdio and _exits; tests
    // replace the exit itself with the hook.
    void exitNow(int status);
    void setExitPreparation(std::function<void()> preparation) { exitPreparation_ = std::move(preparation); }
    void setExitHook(std::function<void(int)> hook) { exitHook_ = std::move(hook); }

    bool hasVisibleWindows() const;
    std::vector<std::shared_ptr<Window>> windows() const;

    std::vector<Screen> screens() { return backend().screens(); }
    std::optional<Screen> mainScreen();
    Point mouseLocation() { return backend().mouseLocation(); }
    bool reduceMotion() { return backend().reduceMotion(); }
    FontMetrics metrics(const Font& font) { return backend().metrics(font); }
    double textWidth(std::string_view text, const Font& font) { return backend().textWidth(text, font); }
    double textHeight(std::string_view text, const Font& font, double width) {
        return backend().textHeight(text, font, width);
    }

    // For windows and back-ends.
    void windowCreated(const std::shared_ptr<Window>& window);
    void windowDidHide(Window& window);
    void setActive(bool active);

private:
    Application();

    MainExecutor* executor_ = nullptr;
    std::optional<std::thread::id> mainThread_;
    std::shared_ptr<Backend> headless_;
    std::shared_ptr<Backend> toolkit_;
    std::optional<std::filesystem::path> toolkitModule_;
    bool toolkitTried_ = false;
    ApplicationDelegate* delegate_ = nullptr;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    int activations_ = 0;
    bool active_ = false;
    bool terminationPending_ = false;
    std::function<void(int)> exitHook_;
    std::function<void()> exitPreparation_;
    bool exitAsked_ = false;
    std::shared_ptr<statusitem::Menu> mainMenu_;
    struct SingleInstance;
    std::shared_ptr<SingleInstance> singleInstance_;
    struct SignalWatch;
    std::shared_ptr<SignalWatch> signalWatch_;
    std::vector<std::weak_ptr<Window>> windows_;
    std::shared_ptr<std::vector<std::pair<int, std::function<void()>>>> activeObservers_;
    int nextObserver_ = 0;
};

}  // namespace velora::ui
