/*
 * Joins the servers of resolv.conf with those resolved holds, then filters the joined list; a
 * failure of either source ends the call, so no partial list gets out.
 */
#include "platform/netconfig/NameServers.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/netconfig/ResolvConf.h"

namespace velora::netconfig::NameServers {

bool isRoutable(const IPAddress& server) {
    return !server.isLoopback() && !server.isLinkLocal();
}

std::vector<IPAddress> routable(const std::filesystem::path& systemRoot, const ResolvedLinks* resolved,
                                ResolvedLinks::Deadline deadline) {
    auto servers = ResolvConf::readNameServers(systemRoot);
    if (resolved) {
        auto held = resolved->servers(deadline);
        // Any failure but a missing answer, a refusal for one, becomes EBADMSG.
        if (!held)
            throw std::system_error(held.error() == ResolvedLinks::CallError::noAnswer ? ETIMEDOUT : EBADMSG,
                                    std::generic_category(), "resolved's name servers");
        servers.insert(servers.end(), held->begin(), held->end());
    }
    std::vector<IPAddress> result;
    for (const auto& server : servers)
        if (isRoutable(server) && std::find(result.begin(), result.end(), server) == result.end())
            result.push_back(server);
    return result;
}

}  // namespace velora::netconfig::NameServers
