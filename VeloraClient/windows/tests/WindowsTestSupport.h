#pragma once

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUpload.h"
#include "VeloraClient/windows/LaunchAtLoginBackend.h"
#include "platform/loginitems/LoginItemSystem.h"
#include "runtime/ReplyBox.h"
#include "runtime/Task.h"
#include "runtime/TaskHandle.h"

namespace velora::testing {

// The desktop's login items as a test scripts them; every call is logged by name.
class FakeLoginItemSystem final : public loginitems::LoginItemSystem {
public:
    int status = notRegistered;
    std::exception_ptr registerError;
    std::exception_ptr unregisterError;
    // Delivers the unregister completion later, from another thread.
    bool completeOnAnotherThread = false;
    bool setSucceeds = true;
    // Job lists answered in turn (the last one repeats); none: the list cannot be read.
    std::vector<std::optional<std::vector<plist::PlistDict>>> jobLists{std::vector<plist::PlistDict>{}};
    std::vector<std::string> calls;

    int mainAppStatus() override {
        calls.push_back("status");
        return status;
    }
    void registerMainApp() override {
        calls.push_back("register");
        if (registerError) std::rethrow_exception(registerError);
        status = enabled;
    }
    void unregisterMainApp(std::function<void(std::exception_ptr)> completion) override {
        calls.push_back("unregister");
        if (!unregisterError) status = notRegistered;
        if (!completeOnAnotherThread) {
            completion(unregisterError);
            return;
        }
        if (worker_.joinable()) worker_.join();
        worker_ = std::thread([completion = std::move(completion), error = unregisterError] { completion(error); });
    }
    void openSystemSettingsLoginItems() override { calls.push_back("openSettings"); }
    bool setLoginItemEnabled(std::string_view identifier, bool on) override {
        calls.push_back(std::string("set ") + std::string(identifier) + (on ? " on" : " off"));
        return setSucceeds;
    }
    std::optional<std::vector<plist::PlistDict>> copyUserJobDictionaries() override {
        calls.push_back("jobs");
        auto answer = jobLists[std::min(reads_, jobLists.size() - 1)];
        ++reads_;
        return answer;
    }

    ~FakeLoginItemSystem() override {
        if (worker_.joinable()) worker_.join();
    }

    static std::vector<plist::PlistDict> launcherActive(bool active) {
        if (!active) return {};
        return {{{"Label", "com.tesmora.mac.loginlauncher"}, {"OnDemand", true}}};
    }

private:
    std::size_t reads_ = 0;
    std::thread worker_;
};

// A back-end whose answers the test sets and whose changes it can hold until it releases them.
class FakeLaunchAtLoginBackend final : public LaunchAtLoginBackend {
public:
    LaunchAtLoginState status = LaunchAtLoginState::disabled;
    std::exception_ptr readError;
    // The state after a successful change; none: the requested one.
    std::optional<LaunchAtLoginState> stateAfterChange;
    std::exception_ptr changeError;
    bool holdChanges = false;
    int reads = 0;
    int settingsOpened = 0;
    std::vector<bool> requests;

    LaunchAtLoginState readStatus() override {
        ++reads;
        if (readError) std::rethrow_exception(readError);
        return status;
    }
    Task<void> setEnabled(bool enabled) override {
        requests.push_back(enabled);
        if (holdChanges) {
            held_ = ReplyBox<void>();
            co_await *held_;
        }
        if (changeError) std::rethrow_exception(changeError);
        status = stateAfterChange.value_or(enabled ? LaunchAtLoginState::enabled : LaunchAtLoginState::disabled);
    }
    void openSystemSettings() override { ++settingsOpened; }

    void release() {
        if (held_) held_->finish();
    }

private:
    std::optional<ReplyBox<void>> held_;
};

// The events a store recorded, in order.
struct RecordedEvents {
    std::vector<std::pair<std::string, DiagnosticLog::Fields>> events;
    auto recorder() {
        return [this](std::string_view event, DiagnosticLog::Fields fields) {
            events.emplace_back(std::string(event), std::move(fields));
        };
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& event : events) out.push_back(event.first);
        return out;
    }
};

// A log sender that records each upload (destination and version) and answers in turn with a
// report identifier or an error; with no answer left, the upload waits on `held` until the test
// finishes it.
struct ScriptedLogSender {
    std::vector<std::pair<DiagnosticLogUpload::Destination, std::string>> sent;
    std::vector<std::variant<std::string, std::exception_ptr>> answers;
    std::optional<ReplyBox<std::string>> held;

    // For the window's `sendLog`; this object outlives the window.
    auto sender() {
        return [this](DiagnosticLogUpload::Destination destination, std::string version) -> Task<std::string> {
            sent.emplace_back(destination, version);
            if (answers.empty()) {
                held = ReplyBox<std::string>();
                co_return co_await *held;
            }
            auto next = answers.front();
            answers.erase(answers.begin());
            if (auto* error = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*error);
            co_return std::get<std::string>(next);
        };
    }
};

// Texts as shown against texts as expected: each mismatch is printed, and the answer is whether
// all matched (for runs in a child process of their own, whose language is chosen at start).
inline bool allShownAsExpected(const std::vector<std::pair<std::string, std::string>>& rows) {
    bool all = true;
    for (const auto& [shown, expected] : rows) {
        if (shown == expected) continue;
        std::fprintf(stderr, "shown \"%s\", expected \"%s\"\n", shown.c_str(), expected.c_str());
        all = false;
    }
    return all;
}

// An application folder "<name>/Contents/Info.plist" with the identifier, and optionally the
// launcher inside it.
inline void writeBundle(const std::filesystem::path& folder, std::optional<std::string> identifier,
                        std::optional<std::string> launcherIdentifier = std::nullopt) {
    auto info = [](const std::filesystem::path& bundle, const std::optional<std::string>& id) {
        std::filesystem::create_directories(bundle / "Contents/MacOS");
        std::string body = id ? "<key>CFBundleIdentifier</key><string>" + *id + "</string>" : "";
        std::ofstream(bundle / "Contents/Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" << body
            << "<key>CFBundleExecutable</key><string>TesmoraLoginLauncher</string></dict></plist>";
    };
    info(folder, identifier);
    if (launcherIdentifier) {
        info(folder / "Contents/Library/LoginItems/TesmoraLoginLauncher.app", launcherIdentifier);
    }
}

}  // namespace velora::testing
