#include "VeloraHelper/TunnelDNS.h"

namespace velora {

TunnelDNS::TunnelDNS(const std::filesystem::path& systemRoot) : dynamicStore_(systemRoot) {}

plist::PlistValue TunnelDNS::value() {
    plist::PlistDict dns;
    dns["ServerAddresses"] = plist::PlistArray{serverAddress};
    dns["SupplementalMatchDomains"] = plist::PlistArray{""};
    dns["SupplementalMatchOrders"] = plist::PlistArray{1};
    dns["SearchOrder"] = 1;
    return dns;
}

void TunnelDNS::install() {
    remove();
    auto session = dynamicStore_.openSession(sessionName, true);
    if (!session) throw Failure();
    if (!session->setValue(key, value())) throw Failure();  // the session ends here, nothing stays
    store_ = std::move(session);
}

void TunnelDNS::remove() noexcept {
    if (store_) {
        (void)store_->removeValue(key);
        store_.reset();
    }
}

}  // namespace velora
