// Figures of the widget layer: resident memory of a process holding a status item with a
// 200-item menu, before the toolkit is loaded and after one window was shown and closed; the time
// from a window's first show to its first frame (module load included) and later shows; one menu
// layout export over D-Bus with 200 items; memory with a web view open (this process and the
// engine's own processes). Runs itself under scripts/gui-run when no display is set.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/statusitem/Menu.h"
#include "platform/statusitem/SniStatusBar.h"
#include "platform/statusitem/testing/SniTestHost.h"
#include "platform/ui/Application.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/GuiTesting.h"
#include "platform/web/WebView.h"

namespace {

using namespace velora;

// The number follows the "VmRSS:" label in kB; stod skips the blanks before it and stops at the
// unit, so 204800 kB gives 200. A process that has ended in the meantime leaves the stream
// unopened, and the result is 0.
double residentMegabytes(const std::string& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The engine's web and network processes are this process's children.
double childrenResidentMegabytes() {
    double total = 0;
    const std::string parent = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        // Only names made wholly of digits are processes; /proc also lists entries such as
        // "meminfo".
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) {
                // Starting after the five characters of "PPid:", the search skips the tab, so the
                // whole number is compared as text and parent 432 does not match 4321. Only direct
                // children are added, not their own children.
                if (line.substr(line.find_first_not_of(" \t", 5)) == parent) total += residentMegabytes(pid);
                break;
            }
        }
    }
    return total;
}

// Members are built in the order declared, so the session and the host are there before the bar
// and its item, and createItem needs the bar above it. The constructor then fills the menu and
// waits for the registration to reach the host.
struct Fixture {
    ui::testing::GuiSession session;
    statusitem::testing::SniTestHost host;
    std::shared_ptr<statusitem::StatusBar> bar = statusitem::makeSniStatusBar();
    std::shared_ptr<statusitem::StatusItem> item = bar->createItem(-1);
    std::string service;

    Fixture() {
        auto root = statusitem::Menu::make("root");
        for (int i = 0; i < 17; ++i) root->add(statusitem::MenuItem::make("item " + std::to_string(i), "quit"));
        auto servers = statusitem::MenuItem::make("servers");
        auto nodes = statusitem::Menu::make("servers");
        for (int i = 0; i < 200; ++i) {
            nodes->add(statusitem::MenuItem::make("节点 " + std::to_string(i) + " · 42 ms", "selectNode:"));
        }
        // The root ends with 18 entries, the 17 plain ones and this one, which carries the 200
        // nodes.
        servers->setSubmenu(nodes);
        root->add(servers);
        item->setMenu(root);
        statusitem::testing::SniTestHost::runUntil([&] { return !host.registeredItems().empty(); });
        // The wait can end with nothing registered; front() on an empty list would be undefined,
        // so service then stays empty.
        if (!host.registeredItems().empty()) service = host.registeredItems().front();
    }
};

// Built on the first call, which comes from inside a benchmark and so after main has settled the
// display. All benchmarks share it, which keeps the status item and its menu in every memory
// figure.
Fixture& fixture() {
    static Fixture* shared = [] {
        static Fixture instance;
        return &instance;
    }();
    return *shared;
}

// Shows a window and runs the loop until GTK has drawn it once; returns the seconds it took.
double showUntilDrawn(ui::Window& window) {
    return fixture().session.secondsUntilDrawn(window, [&] { window.makeKeyAndOrderFront(); });
}

std::shared_ptr<ui::Window> sampleWindow() {
    auto window = ui::Window::make({420, 160}, {.titled = true, .closable = true});
    window->setTitle("泰摩拉云服务");
    auto label = ui::Label::wrapping("已读取 200 个节点。请选择节点并启动 VPN。");
    label->setFrame({{20, 20}, {380, 120}});
    window->contentView().addSubview(label);
    return window;
}

// Has to run before any benchmark that shows a window, so it is registered first. The
// toolkit_loaded counter shows whether that held: 0 means the memory figure was read without the
// toolkit.
void BM_ResidentBeforeToolkit(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.item.get());
    state.counters["rss_MB"] = residentMegabytes();
    state.counters["toolkit_loaded"] = ui::Application::shared().toolkitLoaded();
}
BENCHMARK(BM_ResidentBeforeToolkit)->Iterations(1);

// Only the first window of the process pays for loading the module, hence the single iteration and
// its place ahead of the other window benchmarks.
void BM_FirstShowToFirstFrame(benchmark::State& state) {
    Fixture& f = fixture();
    double seconds = 0;
    for (auto _ : state) {
        auto window = sampleWindow();
        seconds = showUntilDrawn(*window);
        window->close();
        f.session.settle();
    }
    state.counters["first_frame_ms"] = seconds * 1000;
}
BENCHMARK(BM_FirstShowToFirstFrame)->Iterations(1);

// Shows no window itself: the figure relies on the benchmark before it having shown and closed one
// in this process.
void BM_ResidentAfterOneWindow(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) f.session.settle();
    state.counters["rss_MB"] = residentMegabytes();
}
BENCHMARK(BM_ResidentAfterOneWindow)->Iterations(1);

void BM_LaterShowToFirstFrame(benchmark::State& state) {
    Fixture& f = fixture();
    double total = 0;
    for (auto _ : state) {
        auto window = sampleWindow();
        total += showUntilDrawn(*window);
        window->close();
        // Dropping the last reference held here before settling keeps the window's teardown out of
        // the next timed show.
        window.reset();
        f.session.settle();
    }
    // The mean in milliseconds: five shows adding up to 0.06 s give 12.
    state.counters["frame_ms"] = benchmark::Counter(total * 1000 / state.iterations());
}
BENCHMARK(BM_LaterShowToFirstFrame)->Iterations(5);

// A failed load also sets finished, so the wait ends at once on an error and only a load that
// never ends runs into the time limit.
struct PageLoaded : web::NavigationDelegate {
    bool finished = false;
    void decideAction(web::WebView&, const web::NavigationAction&, web::Decision decision) override {
        decision.allow();
    }
    void decideResponse(web::WebView&, const web::NavigationResponse&, web::Decision decision) override {
        decision.allow();
    }
    void didFinish(web::WebView&) override { finished = true; }
    void didFailProvisional(web::WebView&, const web::WebError&) override { finished = true; }
    void didFail(web::WebView&, const web::WebError&) override { finished = true; }
};

void BM_ResidentWithWebView(benchmark::State& state) {
    Fixture& f = fixture();
    web::useWebKitModule(VELORA_WEB_WEBKIT_MODULE);
    auto window = ui::Window::make({480, 320}, {.titled = true, .closable = true});
    auto view = web::WebView::make({.javaScriptEnabled = false});
    window->contentView().addSubview(view);
    window->setLayout([&](ui::Size content) { view->setFrame({{0, 0}, content}); });
    auto delegate = std::make_shared<PageLoaded>();
    view->setNavigationDelegate(delegate);
    window->makeKeyAndOrderFront();
    for (auto _ : state) {
        view->loadHTML("<body><h1>公告</h1><p>已读取 200 个节点。</p></body>", "https://example.com/");
        f.session.runUntil([&] { return delegate->finished; }, std::chrono::seconds(30));
    }
    if (!delegate->finished) state.SkipWithError("the page never finished");
    f.session.settle();
    // Both figures are read while the window is still open, so the view and the engine's processes
    // are still counted.
    state.counters["rss_MB"] = residentMegabytes();
    state.counters["engine_processes_rss_MB"] = childrenResidentMegabytes();
    window->close();
    f.session.settle();
}
BENCHMARK(BM_ResidentWithWebView)->Iterations(1);

void BM_MenuLayoutExport200(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        GVariant* layout = f.host.layout(f.service);
        if (!layout) state.SkipWithError("no layout");
        // The caller owns the returned layout; releasing it on each pass keeps memory from growing
        // with the iteration count.
        if (layout) g_variant_unref(layout);
    }
}
BENCHMARK(BM_MenuLayoutExport200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::vector<char*> args{const_cast<char*>(VELORA_GUI_RUN), const_cast<char*>("/proc/self/exe")};
        // The link is resolved here because /proc/self names whichever process reads it, which
        // after execv would be the launcher. The string must live until execv, as args holds only
        // a pointer into it.
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        args[1] = self.data();
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(VELORA_GUI_RUN, args.data());
        // Reached only when execv fails, since on success it does not return.
        return 127;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // _exit does not flush stdio buffers, so results still held there would be lost without this.
    std::fflush(nullptr);
    _exit(0);  // the toolkit's objects are not torn down at exit
}
