/*
 * Plays a web engine without a browser. Commands from the view are appended to loads_, while the
 * test's calls go the other way, into the engine* methods of view_. Decisions handed to the view
 * report back through shared storage, and the factory records what each engine was made with.
 */
#include "platform/web/FakeWebEngine.h"

#include "platform/web/WebErrors.h"

namespace velora::web {

void FakeWebEngine::loadHTML(const std::string& html, const std::optional<std::string>& base) {
    loads_.push_back({Load::Kind::html, html, base});
    lastBase_ = base;
}

void FakeWebEngine::load(const std::string& url, bool reloadIgnoringCache) {
    loads_.push_back({Load::Kind::url, url, std::nullopt, reloadIgnoringCache});
}

void FakeWebEngine::reload() {
    loads_.push_back({Load::Kind::reload, {}});
}
void FakeWebEngine::stopLoading() {
    loads_.push_back({Load::Kind::stop, {}});
}

std::optional<bool> FakeWebEngine::navigate(NavigationAction action) {
    if (action.url) action.url = canonicalAddress(*action.url);
    // Held by shared_ptr because a delegate may keep the Decision and answer after this function
    // has returned. `answers` is copied into the lambda for the same reason: a late answer may
    // come after the engine is gone.
    auto answer = std::make_shared<std::optional<bool>>();
    view_.engineDecideAction(action, Decision([answer, answers = answers_](bool allow) {
                                 *answer = allow;
                                 answers->push_back(allow);
                             }));
    // Holds only an answer given during the call; a later one shows up in answers().
    return *answer;
}

std::optional<bool> FakeWebEngine::navigateOwnLoad() {
    return navigate({NavigationType::other, lastBase_ ? canonicalAddress(*lastBase_) : "about:blank", false, true});
}

std::optional<bool> FakeWebEngine::respond(NavigationResponse response) {
    auto answer = std::make_shared<std::optional<bool>>();
    view_.engineDecideResponse(response, Decision([answer, answers = answers_](bool allow) {
                                   *answer = allow;
                                   answers->push_back(allow);
                               }));
    return *answer;
}

void FakeWebEngine::fail(std::string_view domain, long code, bool provisional) {
    view_.engineFailed(mapEngineError(domain, code), provisional);
}

std::unique_ptr<WebEngine> FakeWebEngineFactory::make(WebView& view, const Configuration& configuration,
                                                      WebView* related) {
    auto engine = std::make_unique<FakeWebEngine>(view);
    // A plain pointer: the caller owns the engine, so the entry is usable only while that engine
    // lives.
    engines_.emplace_back(&view, engine.get());
    configurations.push_back(configuration);
    if (related) relatedViews.push_back(related);
    return engine;
}

FakeWebEngine* FakeWebEngineFactory::engineOf(const WebView& view) const {
    // Searched from the newest, since a new view can reuse the address of a destroyed one.
    for (auto it = engines_.rbegin(); it != engines_.rend(); ++it) {
        if (it->first == &view) return it->second;
    }
    return nullptr;
}

}  // namespace velora::web
