#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/account/CredentialStore.h"
#include "runtime/Bytes.h"
#include "runtime/Task.h"

namespace velora {

// The saved login's keychain work, away from the main thread. A node list of tens of thousands of
// links is megabytes of JSON through the keychain, and a keychain that does not answer costs each
// call up to its deadline: neither may hold the main thread. The calls go to the worker one at a
// time, in the order they were asked for, so a save never lands after a later one and a delete
// comes after every save asked for before it. Each call's task resumes on its own executor with
// the store's result or error. Ask from the main executor.
class SavedLoginQueue {
public:
    // Runs one job away from the calling thread; by default on the shared worker pool.
    using Worker = std::function<void(std::function<void()> job)>;

    explicit SavedLoginQueue(std::shared_ptr<CredentialStore> store, Worker worker = {});

    Task<std::optional<SavedCredentials>> load();
    Task<void> saveAuthenticated(std::string email, std::string password, Bytes response);
    // The nodes' links in their order, taken from the list on the worker; an empty list is saved
    // as one.
    Task<void> saveNodes(std::shared_ptr<const std::vector<VeloraNode>> nodes, std::string email);
    Task<void> remove();

private:
    struct Line;
    template <class R>
    Task<R> run(std::function<R(const CredentialStore&)> work);

    std::shared_ptr<CredentialStore> store_;
    std::shared_ptr<Line> line_;
};

}  // namespace velora
