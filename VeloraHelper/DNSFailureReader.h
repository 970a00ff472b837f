#pragma once

#include "VeloraShared/DNS/DNSFailureLog.h"
#include "platform/process/PipeReader.h"
#include "platform/syslog/Logger.h"
#include "runtime/UniqueFd.h"

#include <memory>
#include <optional>

namespace velora {

// Reads the core's standard error on the reaper's thread and writes one "DNS" log line for every
// failed resolver attempt it finds there. It owns its parser and log handle and touches nothing else.
// Dropping it reads what the pipe still holds first, so nothing an ended core wrote goes unlogged.
class DNSFailureReader {
public:
    DNSFailureReader(UniqueFd readEnd, const nlohmann::json& servers, std::shared_ptr<syslog::LogSink> sink);
    ~DNSFailureReader();
    DNSFailureReader(const DNSFailureReader&) = delete;
    DNSFailureReader& operator=(const DNSFailureReader&) = delete;

private:
    struct State {
        DNSFailureLog parser;
        syslog::Logger log;
    };
    std::shared_ptr<State> state_;
    std::optional<process::PipeReader> reader_;
};

}  // namespace velora
