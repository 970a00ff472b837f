// Figures of the client's windows: the time from a login-window request to its first frame, with
// the toolkit module loaded by that request (cold) and already loaded; resident memory once the
// login and settings windows were shown and closed, with the web engine never loaded. Runs itself
// under scripts/gui-run when no display is set.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "VeloraClient/windows/LaunchAtLoginStore.h"
#include "VeloraClient/windows/LoginPanel.h"
#include "VeloraClient/windows/SettingsPanel.h"
#include "VeloraClient/windows/tests/SamplePanels.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/testing/GuiTesting.h"
#include "testsupport/TempRoot.h"

namespace {

using namespace velora;

double residentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Resident megabytes of the mappings whose name holds one of the parts ("[anon]" for unnamed ones).
double residentIn(std::initializer_list<std::string_view> parts) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool counted = false;
    long kilobytes = 0;
    while (std::getline(smaps, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            if (counted) kilobytes += std::stol(line.substr(4));
            continue;
        }
        const auto dash = line.find('-');
        if (line.empty() || !std::isxdigit(static_cast<unsigned char>(line[0])) || dash == std::string::npos ||
            line.find(' ') < dash) {
            continue;
        }
        const auto path = line.find_first_of("/[");
        const std::string name = path == std::string::npos ? "[anon]" : line.substr(path);
        counted = false;
        for (std::string_view part : parts) counted = counted || name.find(part) != std::string::npos;
    }
    return kilobytes / 1024.0;
}

bool webEngineLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libwebkit2gtk") != std::string::npos) return true;
    }
    return false;
}

struct Fixture {
    ui::testing::GuiSession session;
    testing::TempRoot root;
    UserDefaults defaults{root.path() / "defaults.plist"};
    std::shared_ptr<LaunchAtLoginStore> store =
        LaunchAtLoginStore::make({.defaults = &defaults, .observeActivation = false, .record = [](auto, auto) {}});

    std::shared_ptr<LoginPanel> login() { return testing::sampleLoginPanel(store); }
    std::shared_ptr<SettingsPanel> settings() { return testing::sampleSettingsPanel(store, defaults); }
};

Fixture& fixture() {
    static Fixture shared;  // never destroyed: the program ends in _exit
    return shared;
}

void BM_LoginWindowFirstFrameCold(benchmark::State& state) {
    Fixture& f = fixture();
    double seconds = 0;
    for (auto _ : state) {
        auto panel = f.login();
        seconds = f.session.secondsUntilDrawn(panel->window(), [&] { panel->show(); });
        panel->close();
        f.session.settle();
    }
    state.counters["first_frame_ms"] = seconds * 1000;
    state.counters["module_loaded_by_it"] = 1;
}
BENCHMARK(BM_LoginWindowFirstFrameCold)->Iterations(1);

void BM_LoginWindowFirstFrameWarm(benchmark::State& state) {
    Fixture& f = fixture();
    double total = 0;
    for (auto _ : state) {
        auto panel = f.login();
        total += f.session.secondsUntilDrawn(panel->window(), [&] { panel->show(); });
        panel->close();
        panel.reset();
        f.session.settle();
    }
    state.counters["first_frame_ms"] = benchmark::Counter(total * 1000 / state.iterations());
}
BENCHMARK(BM_LoginWindowFirstFrameWarm)->Iterations(5);

void BM_ResidentAfterLoginAndSettings(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto login = f.login();
        f.session.secondsUntilDrawn(login->window(), [&] { login->show(); });
        auto settings = f.settings();
        settings->update(std::nullopt, SettingsPanel::ServiceState{});
        f.session.secondsUntilDrawn(settings->window(), [&] { settings->show(); });
        login->close();
        settings->window().close();
        f.session.settle();
    }
    state.counters["rss_MB"] = residentMegabytes();
    // Where it goes: anonymous memory, an SVG reader (librsvg and libxml2: 0 while the checkbox's
    // mark comes from the theme's PNG), the TLS stacks linked for the uploads, ICU, GTK.
    state.counters["anon_MB"] = residentIn({"[anon]", "[heap]"});
    state.counters["svg_MB"] = residentIn({"librsvg", "libxml2", "pixbufloader-svg"});
    state.counters["tls_MB"] = residentIn(
        {"libcrypto", "libssl", "libgnutls", "libnettle", "libhogweed", "libgmp", "libp11-kit", "libtasn1", "libcurl"});
    state.counters["icu_MB"] = residentIn({"libicu"});
    state.counters["gtk_MB"] = residentIn({"libgtk-3", "libgdk-3"});
    state.counters["webkit_loaded"] = webEngineLoaded();
}
BENCHMARK(BM_ResidentAfterLoginAndSettings)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::vector<char*> args{const_cast<char*>(VELORA_GUI_RUN), self.data()};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(VELORA_GUI_RUN, args.data());
        return 127;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(nullptr);
    _exit(0);  // the toolkit's objects are not torn down at exit
}
