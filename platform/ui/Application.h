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
    int activationCount() const { return activations_; }
    bool isActive() const { return active_; }
    Subscription subscribeDidBecomeActive(std::function<void()> observer);

    // The should-terminate protocol: ignored while one is pending; `now` and a later `true` reply
    // run applicationWillTerminate and exit with status 0.
    void terminate();
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    bool terminationPending() const { return terminationPending_; }
    // Ends the process (tests replace the hook).
    void exitNow(int status);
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
    std::vector<std::weak_ptr<Window>> windows_;
    std::shared_ptr<std::vector<std::pair<int, std::function<void()>>>> activeObservers_;
    int nextObserver_ = 0;
};

}  // namespace velora::ui
