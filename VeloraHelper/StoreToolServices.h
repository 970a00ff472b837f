#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/HelperTimings.h"
#include "VeloraHelper/StopDeadline.h"
#include "platform/desktopproxy/ProxyServices.h"
#include "platform/desktopproxy/StoreToolProtocol.h"
#include "platform/plist/PlistCodec.h"
#include "platform/process/Process.h"
#include "platform/syslog/Logger.h"
#include "runtime/Bytes.h"

namespace velora {

// The desktop proxy stores of the one user the policy allows. Whether a store is there is seen
// from here without starting anything (GNOME's schema installed; the user's kioslaverc present);
// reading and writing go through the store tool installed beside the helper, checked like the
// core and run as root with the user's id, which it takes on before touching anything. The
// proxies to write travel on its standard input, never on its command line (which every local user
// may read); it gets an environment of its own, a process group of its own, which the deadline
// ends whole, and a cap on its output. A tool that fails, is killed or says too much gives nothing,
// and so does one that a kill cannot end (stuck in a read of a file system that never answers): it
// is given up a grace after the kill, and reaped whenever it ends. While a few runs are stuck that
// way, the tool is not started again for the user: such a run fails at once, with a log line that
// names the user's home, where the tool reads. A tool that cannot be started for want of a
// descriptor, or a user whose home cannot be looked up for that, throws DescriptorShortage.
class StoreToolServices : public desktopproxy::ProxyServices {
public:
    static constexpr const char* toolName = "VeloraProxyStore";
    // The tool's answer; what it is sent may be twice that (StoreToolProtocol::maximumRequestBytes).
    static constexpr std::size_t outputCap = desktopproxy::StoreToolProtocol::maximumAnswerBytes;

    // Runs given up and not yet ended, beyond which the tool is not started.
    static constexpr std::size_t stuckLimit = 3;

    // The timings' store deadline bounds each run of the tool, their kill grace the wait for its end
    // after the kill. During the helper's stop a run takes no more than what is left of `stop`, and
    // none is started once that is over.
    StoreToolServices(HelperPaths paths, uid_t user, const HelperTimings& timings = {},
                      std::shared_ptr<syslog::LogSink> logSink = syslog::systemLog(),
                      std::shared_ptr<const StopDeadline> stop = std::make_shared<StopDeadline>())
        : paths_(std::move(paths)),
          user_(user),
          deadline_(timings.storeDeadline),
          killGrace_(timings.killGrace),
          stop_(std::move(stop)),
          log_("com.tesmora.mac", "SystemProxy", std::move(logSink)) {}

    std::vector<std::string> present() const override;
    std::optional<plist::PlistDict> read(const std::string& id) const override;
    std::optional<plist::PlistDict> readKeys(const std::string& id,
                                             const std::vector<std::string>& keys) const override;
    std::optional<std::vector<std::string>> write(const std::string& id, const plist::PlistDict& change) const override;

private:
    // The tool's standard output when it ended with status 0; `input` is its standard input.
    std::optional<std::string> runTool(std::vector<std::string> arguments, ByteView input = {}) const;
    std::optional<std::filesystem::path> home() const;
    // False, with a log line, while too many earlier runs are stuck.
    bool mayStart() const;

    HelperPaths paths_;
    uid_t user_;
    std::chrono::milliseconds deadline_;
    std::chrono::milliseconds killGrace_;
    std::shared_ptr<const StopDeadline> stop_;
    syslog::Logger log_;
    mutable std::mutex stuckLock_;
    // Runs given up after their kill: each holds its process descriptor until it ends.
    mutable std::vector<std::shared_ptr<process::Process>> stuck_;
};

}  // namespace velora
