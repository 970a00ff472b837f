#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/bundle/Bundle.h"
#include "platform/plist/PlistCodec.h"
#include "platform/ui/testing/UiDriver.h"
#include "platform/web/FakeWebEngine.h"
#include "platform/workspace/Workspace.h"
#include "testsupport/TempRoot.h"

namespace velora::testing {

// A headless application with a fake web engine and a recording workspace, for one test.
class NoticeEnvironment {
public:
    NoticeEnvironment()
        : previousEngines_(web::WebEngineFactory::replaceShared(engines_)),
          previousWorkspace_(workspace::Workspace::replaceShared(workspace_)) {}
    ~NoticeEnvironment() {
        web::WebEngineFactory::replaceShared(previousEngines_);
        workspace::Workspace::replaceShared(previousWorkspace_);
    }
    NoticeEnvironment(const NoticeEnvironment&) = delete;
    NoticeEnvironment& operator=(const NoticeEnvironment&) = delete;

    ui::testing::HeadlessApplication app;
    ManualExecutor& executor() { return app.executor(); }
    web::FakeWebEngineFactory& engines() { return *engines_; }
    workspace::RecordingWorkspace& workspace() { return *workspace_; }

    // The running program's bundle, with this version text (none: no version key).
    void useBundleVersion(std::optional<std::string> version) {
        const auto folder = root_.path() / "Tesmora.app";
        std::filesystem::create_directories(folder / "Contents");
        plist::PlistDict info;
        if (version) info.emplace("CFBundleShortVersionString", *version);
        std::ofstream(folder / "Contents" / "Info.plist") << plist::toXml(plist::PlistValue(info));
        bundle::setMainBundleFolder(folder);
    }

private:
    std::shared_ptr<web::FakeWebEngineFactory> engines_ = std::make_shared<web::FakeWebEngineFactory>();
    std::shared_ptr<workspace::RecordingWorkspace> workspace_ = std::make_shared<workspace::RecordingWorkspace>();
    std::shared_ptr<web::WebEngineFactory> previousEngines_;
    std::shared_ptr<workspace::Workspace> previousWorkspace_;
    TempRoot root_;
};

// The notices' fixed texts are Chinese sources; the tests read them in a Chinese run unless a
// test starts an English one of its own.
inline const bool chineseRun = (::setenv("LANGUAGE", "zh_CN", 1), true);

}  // namespace velora::testing
