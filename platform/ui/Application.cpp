/*
 * Keeps the process-wide state of the user interface: the main executor, the back-end, the
 * windows, the main menu and the way out. setExecutor() has to come before run(), which posts the
 * launch callback and then drives the executor. A toolkit module is loaded only when something is
 * first to be shown. Quitting starts in terminate(), may wait for the delegate's later reply, and
 * goes through exitNow().
 */
#include "platform/ui/Application.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/statusitem/Menu.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/MainThread.h"
#include "platform/ui/Window.h"
#include "runtime/GLibExecutor.h"
#include "runtime/ManualExecutor.h"

namespace velora::ui {

namespace {

// The toolkit module's one entry point: its back-end, or null when the toolkit cannot start.
using ToolkitEntry = Backend* (*)();
constexpr const char* toolkitEntryName = "velora_ui_toolkit_backend";

// Searches depth first in menu order and returns the first match. A disabled or hidden item is
// skipped together with its submenu; an item with the right key but no action or target does not
// match, though its submenu is still searched.
statusitem::MenuItem* itemWithKeyEquivalent(const statusitem::Menu& menu, std::string_view key) {
    for (const auto& item : menu.items()) {
        if (item->isSeparator() || !item->enabled() || item->hidden()) continue;
        if (item->keyEquivalent() == key && item->action() && item->target()) return item.get();
        if (item->submenu()) {
            if (auto* found = itemWithKeyEquivalent(*item->submenu(), key)) return found;
        }
    }
    return nullptr;
}

std::shared_ptr<Backend> loadToolkit(const std::filesystem::path& module) {
    // Never unloaded: the toolkit keeps threads and callbacks into the module for the whole run.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "ui: cannot load %s: %s\n", module.c_str(), dlerror());
        return nullptr;
    }
    auto entry = reinterpret_cast<ToolkitEntry>(dlsym(handle, toolkitEntryName));
    // A module without the entry point and a toolkit that cannot start both end as a null
    // back-end.
    Backend* backend = entry ? entry() : nullptr;
    if (!backend) return nullptr;
    // The module owns its back-end for the rest of the process.
    return std::shared_ptr<Backend>(backend, [](Backend*) {});
}

}  // namespace

Application& Application::shared() {
    static Application application;
    return application;
}

Application::Application()
    : headless_(std::make_shared<HeadlessBackend>()),
      activeObservers_(std::make_shared<std::vector<std::pair<int, std::function<void()>>>>()) {}

MainExecutor& Application::executor() const {
    if (!executor_) {
        std::fputs("ui: the application has no main executor\n", stderr);
        std::abort();
    }
    return *executor_;
}

void Application::setExecutor(MainExecutor& executor) {
    executor_ = &executor;
    // The calling thread becomes the main thread, so this must be called on the thread that will
    // run the loop. Until then isMainThread() is false everywhere.
    mainThread_ = std::this_thread::get_id();
}

bool Application::isMainThread() const {
    return mainThread_ && *mainThread_ == std::this_thread::get_id();
}

// Also forgets the toolkit and its module, so a module has to be set after this call, not before
// it.
void Application::setBackend(std::shared_ptr<Backend> backend) {
    headless_ = std::move(backend);
    toolkit_.reset();
    toolkitModule_.reset();
    toolkitTried_ = false;
}

void Application::setToolkitModule(std::filesystem::path module) {
    toolkitModule_ = std::move(module);
}

Backend& Application::backend() {
    return toolkit_ ? *toolkit_ : *headless_;
}

// Without a module this is the back-end given to setBackend(), or the headless one. With a module,
// loading is tried once; after a failure each later call returns null, while backend() still falls
// back to headless_.
Backend* Application::backendForShowing() {
    if (!toolkitModule_) return headless_.get();
    if (!toolkitTried_) {
        toolkitTried_ = true;
        toolkit_ = loadToolkit(*toolkitModule_);
    }
    return toolkit_.get();
}

bool Application::toolkitLoaded() const {
    return static_cast<bool>(toolkit_);
}

Subscription Application::subscribeDidBecomeActive(std::function<void()> observer) {
    int id = nextObserver_++;
    activeObservers_->emplace_back(id, std::move(observer));
    // The weak reference lets a subscription outlive the observer list; ending it then does
    // nothing.
    std::weak_ptr observers = activeObservers_;
    return Subscription([observers, id] {
        if (auto list = observers.lock()) {
            std::erase_if(*list, [id](const auto& entry) { return entry.first == id; });
        }
    });
}

// Observers run only on the change from inactive to active. They run from a copy, so one added
// during the round waits for the next activation, and one removed during it is still called.
void Application::setActive(bool active) {
    if (active_ == active) return;
    active_ = active;
    if (!active) return;
    auto observers = *activeObservers_;  // an observer may unsubscribe
    for (auto& [id, observer] : observers) observer();
}

bool Application::performKeyEquivalent(std::string_view key) {
    if (!mainMenu_ || key.empty()) return false;
    statusitem::MenuItem* item = itemWithKeyEquivalent(*mainMenu_, key);
    if (!item) return false;
    // The item and its target stay alive while the action runs, whatever the action changes.
    auto held = item->shared_from_this();
    item->target()->perform(*item->action(), *item);
    return true;
}

void Application::run() {
    assertMainThread();
    exitAsked_ = false;
    // Posted, not called, so the delegate's launch code runs from the executor once it is being
    // driven.
    executor().post([this] {
        if (delegate_) delegate_->applicationDidFinishLaunching();
    });
    // A manual executor runs the queued work and returns, without waiting for an exit request.
    if (auto* manual = dynamic_cast<ManualExecutor*>(executor_)) {
        manual->runUntilIdle();
        return;
    }
    // The loop is entered again until exitAsked_ is set, so a quit from elsewhere does not end
    // run().
    auto* loop = dynamic_cast<GLibExecutor*>(executor_);
    if (!loop) {
        std::fputs("ui: the main executor has no loop to run\n", stderr);
        std::abort();
    }
    while (!exitAsked_) loop->run();
}

void Application::terminate() {
    // While a "later" answer is open, further requests are ignored and the delegate is not asked
    // twice.
    if (terminationPending_) return;
    TerminateReply reply = delegate_ ? delegate_->applicationShouldTerminate() : TerminateReply::now;
    switch (reply) {
        case TerminateReply::now:
            if (delegate_) delegate_->applicationWillTerminate();
            exitNow(0);
            break;
        case TerminateReply::later:
            terminationPending_ = true;
            break;
        case TerminateReply::cancel:
            break;
    }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    // Only the first reply to a pending request counts; a refusal clears the flag, so terminate()
    // can ask again.
    if (!terminationPending_) return;
    terminationPending_ = false;
    if (!shouldTerminate) return;
    if (delegate_) delegate_->applicationWillTerminate();
    exitNow(0);
}

void Application::exitNow(int status) {
    if (exitHook_) {
        // With a hook the process lives on: the flag is set before the loop quits, so run()
        // returns instead of entering it again.
        exitAsked_ = true;
        if (auto* loop = dynamic_cast<GLibExecutor*>(executor_)) loop->quit();
        exitHook_(status);
        return;
    }
    if (exitPreparation_) exitPreparation_();
    // _exit runs no static destructors or atexit handlers and does not flush stdio, so buffered
    // output would be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

bool Application::hasVisibleWindows() const {
    return std::ranges::any_of(windows_, [](const auto& weak) {
        auto window = weak.lock();
        return window && window->isVisible();
    });
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
    std::vector<std::shared_ptr<Window>> alive;
    for (const auto& weak : windows_) {
        if (auto window = weak.lock()) alive.push_back(std::move(window));
    }
    return alive;
}

std::optional<Screen> Application::mainScreen() {
    auto all = screens();
    if (all.empty()) return std::nullopt;
    return all.front();
}

void Application::windowCreated(const std::shared_ptr<Window>& window) {
    // Dropping dead entries on each creation keeps the list from growing with every window ever
    // made.
    std::erase_if(windows_, [](const auto& weak) { return weak.expired(); });
    windows_.push_back(window);
}

void Application::windowDidHide(Window&) {
    // Closing the last window never ends the loop: the delegate is asked, and its only answer in
    // this application is no.
    if (hasVisibleWindows() || !delegate_) return;
    if (delegate_->applicationShouldTerminateAfterLastWindowClosed()) terminate();
}

}  // namespace velora::ui
