#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velora::pasteboard {

// The general pasteboard: the desktop's CLIPBOARD selection. Main thread.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // The process's pasteboard: the toolkit's clipboard (loading the toolkit on first use), unless
    // a test replaced it.
    static Pasteboard& general();
    // Replaces the general pasteboard; returns the previous one. For tests.
    static std::shared_ptr<Pasteboard> replaceGeneral(std::shared_ptr<Pasteboard> pasteboard);

    virtual void clearContents() = 0;
    // The text as given (never cut or changed). False when there is no clipboard (no display).
    virtual bool setString(std::string text) = 0;
};

// Records what was copied.
class RecordingPasteboard final : public Pasteboard {
public:
    void clearContents() override {
        contents.reset();
        ++clears;
    }
    bool setString(std::string text) override {
        contents = text;
        history.push_back(std::move(text));
        return true;
    }

    std::optional<std::string> contents;
    std::vector<std::string> history;
    int clears = 0;
};

}  // namespace velora::pasteboard
