#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.h"

namespace velora {

// The files of the diagnostic log: a size-bounded active file, the previous file it becomes when
// full, and the seven-day sweep. Not thread-safe: the log uses it from its own queue only.
// Failures are std::system_error from the file layer.
class DiagnosticLogFolder {
public:
    using Clock = std::chrono::system_clock;

    static constexpr std::string_view activeFilename = "diagnostics.redacted.enc";
    static constexpr std::string_view previousFilename = "diagnostics.redacted.previous.enc";
    // Oldest first.
    static constexpr std::array<std::string_view, 2> redactedFilenames{previousFilename, activeFilename};
    // Names of earlier versions, only ever deleted by the sweep.
    static constexpr std::array<std::string_view, 2> legacyFilenames{"diagnostics.previous.enc", "diagnostics.enc"};

    // An absent folder makes every operation fail with ENOENT.
    DiagnosticLogFolder(std::optional<std::filesystem::path> folder, std::int64_t maxBytes,
                        std::chrono::seconds retention, std::function<Clock::time_point()> now);

    const std::optional<std::filesystem::path>& folder() const { return folder_; }
    std::int64_t maxBytes() const { return maxBytes_; }
    Clock::time_point now() const { return now_(); }

    // Creates the folder owner-only (also fixing the mode of an existing one) and deletes every
    // log file created more than `retention` ago. A failed deletion ends it with that error.
    void prepare();

    // Appends one line (newline included), moving a full active file to the previous name first.
    // A line longer than the bound, or an active file that cannot be created, is dropped quietly.
    void append(std::string_view line);

    // The file's contents, or nothing when it does not exist. Of a file longer than the bound (one
    // the log did not write) only the newest whole lines within the bound are read, so the log
    // stays readable and a huge file is never loaded.
    std::optional<Bytes> read(std::string_view filename) const;

private:
    const std::filesystem::path& folderPath() const;
    std::filesystem::path pathOf(std::string_view filename) const;

    std::optional<std::filesystem::path> folder_;
    std::int64_t maxBytes_;
    std::chrono::seconds retention_;
    std::function<Clock::time_point()> now_;
};

}  // namespace velora
