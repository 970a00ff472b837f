#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VeloraClient/notices/BulletinPanel.h"
#include "VeloraClient/notices/ClientBulletin.h"
#include "VeloraClient/notices/ClientBulletinFetcher.h"

namespace velora {

// Checks once per launch whether the vendor offers a newer build for this system and processor
// and, if so, shows the update notice, whose primary button opens the installer's address in the
// browser. Nothing is downloaded or installed by the application itself. Main thread only.
class ClientBulletinController : public std::enable_shared_from_this<ClientBulletinController> {
public:
    // The processor name whose installer is offered.
    static constexpr const char* architecture = "x86_64";

    static std::shared_ptr<ClientBulletinController> make();
    // The attempt the fetch makes at each address, for tests.
    static std::shared_ptr<ClientBulletinController> make(ClientBulletinFetcher fetcher,
                                                          ClientBulletinFetcher::Download download);

    // Starts one check unless one runs or the notice is open; returns at once.
    void check(std::optional<std::string> preferredURL);

    bool checking() const { return checking_; }
    BulletinPanel* panel() const { return panel_.get(); }

private:
    ClientBulletinController(ClientBulletinFetcher fetcher, ClientBulletinFetcher::Download download);
    Task<void> run(std::optional<std::string> preferredURL);
    void showUpdate(const ClientBulletin::Update& update);

    ClientBulletinFetcher fetcher_;
    ClientBulletinFetcher::Download download_;
    bool checking_ = false;
    std::shared_ptr<BulletinPanel> panel_;
};

}  // namespace velora
