/*
 * Feeds each chunk from the pipe to one parser and logs the failures it returns, passing the
 * resolver through LogPrivacy first.
 */
#include "VeloraHelper/DNSFailureReader.h"

#include "VeloraShared/LogPrivacy/LogPrivacy.h"

namespace velora {

DNSFailureReader::DNSFailureReader(UniqueFd readEnd, const nlohmann::json& servers,
                                   std::shared_ptr<syslog::LogSink> sink)
    : state_(std::make_shared<State>(
          State{DNSFailureLog(servers), syslog::Logger("com.tesmora.mac", "DNS", std::move(sink))})) {
    // The callback holds its own share of the state instead of `this`, and the state is built
    // before the reader that uses it.
    reader_.emplace(std::move(readEnd), [state = state_](ByteView chunk) {
        for (const auto& failure : state->parser.consume(chunk)) {
            state->log.error("scope=" + failure.scope + " resolver=" + LogPrivacy::resolver(failure.resolver) +
                             " transport=" + failure.transport + " stage=" + failure.stage +
                             " reason=" + failure.reason);
        }
    });
}

DNSFailureReader::~DNSFailureReader() {
    if (reader_) reader_->drainAndStop();
}

}  // namespace velora
