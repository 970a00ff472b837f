#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogFolder.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogLine.h"
#include "runtime/Bytes.h"
#include "runtime/SerialQueue.h"

namespace velora {

// The application's diagnostic record. Events (a dotted name and a few text fields) lose their
// private fields on the caller's thread; everything else (formatting, sealing, file work) runs on
// the log's own queue, and no failure there ever reaches the caller. Nothing of an event reaches
// the disk in the clear.
class DiagnosticLog {
public:
    using Fields = DiagnosticLogLine::Fields;
    using Clock = std::chrono::system_clock;

    struct Settings {
        // Absent: "~/Library/Logs/Tesmora" where the table of locations keeps it (the user's state
        // folder) below `systemRoot`.
        std::optional<std::filesystem::path> folder;
        std::filesystem::path systemRoot = "/";
        // Bound of one file and of one line.
        std::int64_t maxBytes = 1'048'576;
        std::chrono::seconds retention{604'800};
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    class ReadError : public std::exception, public CodedError {
    public:
        enum Case { incorrectKey, damaged };
        explicit ReadError(Case value) : value_(value) {}
        Case value() const { return value_; }
        const char* what() const noexcept override;
        std::string errorDomain() const override { return "DiagnosticLog.ReadError"; }
        std::int64_t errorCode() const override { return value_; }

    private:
        Case value_;
    };

    class SnapshotError : public std::exception, public CodedError {
    public:
        enum Case { noLogs };
        explicit SnapshotError(Case value) : value_(value) {}
        Case value() const { return value_; }
        const char* what() const noexcept override { return "no diagnostic logs"; }
        std::string errorDomain() const override { return "DiagnosticLog.SnapshotError"; }
        std::int64_t errorCode() const override { return value_; }

    private:
        Case value_;
    };

    static constexpr std::string_view queueLabel = "com.tesmora.diagnostics";
    static constexpr std::string_view activeFilename = DiagnosticLogFolder::activeFilename;
    static constexpr std::string_view previousFilename = DiagnosticLogFolder::previousFilename;
    static constexpr auto redactedFilenames = DiagnosticLogFolder::redactedFilenames;
    static constexpr std::array<std::string_view, 13> privateFields{
        "body",         "url",           "email",  "username", "password",        "passwd",     "token",
        "access_token", "authorization", "cookie", "enlink",   "installation_id", "device_code"};

    // The process-wide log, made on first use and never destroyed. When the process begins to exit
    // its queue stops: events not yet written are lost.
    static DiagnosticLog& shared();
    // For tests and the test client: the settings the shared log is made with (its own folder).
    // Throws std::logic_error once the shared log is in use.
    static void configureShared(Settings settings);

    // Touches no file. The key is derived on the log's queue, so construction does not wait for it.
    DiagnosticLog();
    explicit DiagnosticLog(Settings settings);
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    // Never blocks on disk work and never fails. Fields named "endpoint" or "host" are meant to
    // hold `endpoint(...)`, fields named "error" `errorCode(...)`.
    void record(std::string_view event, Fields fields = {}) noexcept;

    // Four lower-case hexadecimal digits; anything else is ignored.
    void recordDeviceCode(std::string_view code) noexcept;

    // The decrypted rows, oldest first, one per line. Throws ReadError (incorrectKey before any
    // file is touched, damaged for any line that is not a sealed row under the key) or the file
    // layer's error. Never call it from a job of the log's own queue.
    std::string read(std::string_view password);

    // The newest stored lines within `limit` bytes, headed by the device line. Throws
    // SnapshotError::noLogs or the file layer's error.
    std::string uploadSnapshot(std::int64_t limit);

    // The masked host of a URL, or "invalid-url" when there is no URL or no host.
    static std::string endpoint(std::optional<std::string_view> url);

    // "domain:code" of an error, stable for the same error case.
    static std::string errorCode(const std::exception_ptr& error);
    static std::string errorCode(const std::exception& error);

    // Whether `record` drops a field of this name.
    static bool isPrivateField(std::string_view name);

    // The 32-byte key derived from a password with the build's salt.
    static Bytes derive(std::string_view password);

private:
    void write(std::string_view event, const Fields& fields);

    DiagnosticLogFolder files_;
    // Written once by the first job on the queue, then only read there.
    Bytes key_;
    // The latest sealed "device.code" line, newline included; touched only on the queue.
    std::optional<std::string> deviceCodeRecord_;
    // Last member: its destruction runs the jobs still queued while everything above still exists.
    SerialQueue queue_;
};

}  // namespace velora
