// A quit request from the session: logout ends the user's processes with SIGTERM, a closing
// terminal sends SIGHUP.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <memory>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/MainThread.h"
#include "runtime/GLibExecutor.h"

namespace velora::ui {

struct Application::SignalWatch {
    struct Delivery {
        std::weak_ptr<SignalWatch> watch;
        int signal;
    };
    std::function<void(int)> handler;
    std::vector<std::unique_ptr<Delivery>> deliveries;
    std::vector<GSource*> sources;

    ~SignalWatch() {
        for (GSource* source : sources) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }
};

void Application::handleTerminationSignals(std::function<void(int signal)> handler) {
    assertMainThread();
    if (!handler) handler = [this](int) { terminate(); };
    signalWatch_.reset();
    auto watch = std::make_shared<SignalWatch>();
    watch->handler = std::move(handler);
    auto* loop = dynamic_cast<GLibExecutor*>(executor_);
    GMainContext* context = loop ? loop->context() : nullptr;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        GSource* source = g_unix_signal_source_new(signal);
        // The watch owns its sources, so it outlives every dispatch of theirs.
        auto& delivery = watch->deliveries.emplace_back(
            std::make_unique<SignalWatch::Delivery>(SignalWatch::Delivery{watch, signal}));
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                auto* delivery = static_cast<SignalWatch::Delivery*>(data);
                // A handler replaced meanwhile no longer runs.
                Application::shared().executor().post([watch = delivery->watch, signal = delivery->signal] {
                    if (auto current = watch.lock()) current->handler(signal);
                });
                return G_SOURCE_CONTINUE;
            },
            delivery.get(), nullptr);
        g_source_attach(source, context);
        watch->sources.push_back(source);
    }
    signalWatch_ = std::move(watch);
}

}  // namespace velora::ui
