// The client program as a desktop starts it, with no network: the time from starting the process
// to its status item registered with the tray host (goal: at most 300 ms), and its resident memory
// once the start-up has settled with no window shown (goal: at most 30 MB).
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>

#include "VeloraClient/shell/tests/ClientProcess.h"
#include "bench/shell/BenchDesktop.h"
#include "platform/statusitem/testing/ExportedItem.h"
#include "testsupport/TempRoot.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using statusitem::testing::exportedMenu;
using statusitem::testing::SniTestHost;

bool nameHasOwner(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

std::string toolTip(SniTestHost& host, const std::string& service) {
    GVariant* value = host.property(service, "ToolTip");
    if (value == nullptr) return {};
    const gchar* text = nullptr;
    g_variant_get_child(value, 2, "&s", &text);
    std::string result = text ? text : "";
    g_variant_unref(value);
    return result;
}

std::unique_ptr<ClientProcess> launch(TrayDesktop& desktop) {
    return std::make_unique<ClientProcess>(VELORA_CLIENT, std::vector<std::string>{}, desktop.environment());
}

void stop(std::unique_ptr<ClientProcess>& client) {
    client->signal(SIGTERM);
    SniTestHost::runUntil([&] { return client->ended(); }, 10s);
    client.reset();
    // The next launch must find the single-instance name free, or it would hand over and exit.
    SniTestHost::runUntil([] { return !nameHasOwner("com.tesmora.mac"); }, 10s);
}

void LaunchToStatusItemRegistered(benchmark::State& state) {
    TrayDesktop& desktop = benchDesktop();
    for (auto _ : state) {
        const int before = desktop.host().registrations();
        const auto start = std::chrono::steady_clock::now();
        auto client = launch(desktop);
        if (!SniTestHost::runUntil([&] { return desktop.host().registrations() > before; }, 20s)) {
            state.SkipWithError("the item never registered");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        stop(client);
    }
}
BENCHMARK(LaunchToStatusItemRegistered)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// Idle: signed out, the start-up sequence ended and the delayed status-item check done, then ten
// seconds of nothing, the menu closed and no window shown.
void ResidentMemoryIdle(benchmark::State& state) {
    TrayDesktop& desktop = benchDesktop();
    const int registrations = desktop.host().registrations();
    const long setUps = std::ranges::count(desktop.host().itemSignals(), "NewStatus");
    auto client = launch(desktop);
    const bool settled =
        SniTestHost::runUntil([&] { return desktop.host().registrations() > registrations; }, 20s) &&
        SniTestHost::runUntil(
            [&] {
                auto menu = exportedMenu(desktop.host(), desktop.host().registeredItems().back());
                return menu.size() > 1 && menu[1].enabled;
            },
            20s) &&
        SniTestHost::runUntil(
            [&] { return std::ranges::count(desktop.host().itemSignals(), "NewStatus") >= setUps + 3; }, 20s);
    if (!settled) {
        state.SkipWithError("the client did not settle");
        return;
    }
    SniTestHost::runUntil([] { return false; }, 10s);
    const double rss = client->residentKiB() / 1024;
    const double pss = client->proportionalKiB() / 1024;
    for (auto _ : state) benchmark::DoNotOptimize(rss);
    state.counters["rss_MB"] = rss;
    state.counters["pss_MB"] = pss;
    state.counters["gtk_loaded"] = client->maps("libgtk-3") ? 1 : 0;
    state.counters["webkit_loaded"] = client->maps("libwebkit2gtk") ? 1 : 0;
    stop(client);
}
BENCHMARK(ResidentMemoryIdle)->Unit(benchmark::kMillisecond)->Iterations(1);

// Signed in from the saved login with range(0) servers, then connected through the host's menu
// ("全局模式"), the menu closed and no window shown; measured after ten idle seconds, and once
// before connecting.
void ResidentMemoryConnected(benchmark::State& state) {
    TrayDesktop& desktop = benchDesktop();
    TempRoot keychain;
    const int registrations = desktop.host().registrations();
    auto client = std::make_unique<ClientProcess>(
        VELORA_CLIENT_HOST, std::vector<std::string>{keychain.path().string(), std::to_string(state.range(0))},
        desktop.environment());
    std::string service;
    std::vector<statusitem::testing::ExportedItem> menu;
    const bool signedIn = SniTestHost::runUntil([&] { return desktop.host().registrations() > registrations; }, 20s) &&
                          SniTestHost::runUntil(
                              [&] {
                                  service = desktop.host().registeredItems().back();
                                  return toolTip(desktop.host(), service) == "泰摩拉云服务：未连接";
                              },
                              20s);
    menu = exportedMenu(desktop.host(), service);
    if (!signedIn || menu.size() <= 4 || menu[4].label != "全局模式" || !menu[4].enabled) {
        state.SkipWithError("the saved login was not restored");
        return;
    }
    const double signedInRss = client->residentKiB() / 1024;
    desktop.host().event(service, menu[4].id, "clicked");
    if (!SniTestHost::runUntil([&] { return toolTip(desktop.host(), service) == "泰摩拉云服务：已连接"; }, 20s)) {
        state.SkipWithError("no connection");
        return;
    }
    SniTestHost::runUntil([] { return false; }, 10s);
    const double rss = client->residentKiB() / 1024;
    const double pss = client->proportionalKiB() / 1024;
    for (auto _ : state) benchmark::DoNotOptimize(rss);
    state.counters["signed_in_rss_MB"] = signedInRss;
    state.counters["connected_rss_MB"] = rss;
    state.counters["connected_pss_MB"] = pss;
    state.counters["gtk_loaded"] = client->maps("libgtk-3") ? 1 : 0;
    stop(client);
}
BENCHMARK(ResidentMemoryConnected)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velora::testing

BENCHMARK_MAIN();
