/*
 * Keeps an encrypted event log whose state is touched on one queue. The first job there derives
 * the key; recording then strips private fields on the caller's thread and leaves sealing and
 * appending to a later job, so recorders don't wait for either. read() and uploadSnapshot() run
 * synchronously on the same queue and therefore see events queued before them. The first decrypts
 * the lines for a matching password, the second collects them for upload. The remaining functions
 * reduce URLs and errors to short texts fit for event fields.
 */
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLogSnapshot.h"
#include "VeloraShared/LogPrivacy/LogPrivacy.h"
#include "build/BuildSettings.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/KeyDerivation.h"
#include "platform/files/Files.h"
#include "platform/http/TransportError.h"
#include "platform/json/JsonError.h"
#include "platform/unicode/Unicode.h"
#include "platform/url/Url.h"
#include "runtime/NeverDestroyed.h"

namespace velora {
namespace {

// Rounds, key length and salt together fix the key. After a change to one of them the right
// password still passes the comparison in read(), since both sides use the new values, but lines
// sealed earlier no longer open and are reported as damaged.
constexpr unsigned kDerivationRounds = 210'000;
constexpr std::size_t kKeyLength = 32;

std::filesystem::path defaultFolder(const std::filesystem::path& systemRoot) {
    return files::resolve(systemRoot, "~/Library/Logs/Tesmora");
}

std::optional<std::filesystem::path> folderFor(const DiagnosticLog::Settings& settings) {
    // An explicit folder wins, and systemRoot is then not consulted at all.
    if (settings.folder) {
        return settings.folder;
    }
    try {
        return defaultFolder(settings.systemRoot);
    } catch (const std::system_error&) {
        // No home folder: the log stays without a folder, so it records nothing and reads fail.
        return std::nullopt;
    }
}

bool isAscii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lowerCased(std::string_view name) {
    // Plain ASCII names take the short path below: 'T' (84) plus 32 gives 't' (116). Other names
    // need the Unicode mapping, where a letter can change its byte length.
    if (!isAscii(name)) {
        return unicode::toLowerFull(name);
    }
    std::string lower(name);
    std::ranges::transform(lower, lower.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return lower;
}

// Accepts exactly four lower-case hexadecimal digits: "0a3f" passes, while "0A3F" and "a3f" do
// not.
bool isDeviceCode(std::string_view code) {
    return code.size() == 4 &&
           std::ranges::all_of(code, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string demangled(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. A name it
    // can't read is returned as it came.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// The constant-time comparison keeps a wrong password from learning how much of the key matched.
bool sameKey(ByteView a, ByteView b) {
    // The loop indexes both keys by the length of the first, so unequal lengths have to be ruled
    // out here.
    if (a.size() != b.size()) {
        return false;
    }
    // Differing bits pile up over the whole key: 0x5a against 0x5b leaves 0x01 set, and no later
    // equal byte clears it.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// Undoes the sealing of one line: Base64, then AES-GCM, then a check of the text. A failure at any
// of the three is reported as the same damaged error.
std::string openLine(ByteView key, std::string_view line) {
    const auto sealed = crypto::base64DecodeStrict(line);
    if (!sealed) {
        throw DiagnosticLog::ReadError(DiagnosticLog::ReadError::damaged);
    }
    const auto row = crypto::aesGcmOpen(key, *sealed);
    if (!row) {
        throw DiagnosticLog::ReadError(DiagnosticLog::ReadError::damaged);
    }
    std::string text = toString(*row);
    // Lossy decoding replaces invalid sequences, so a result that differs from the input means the
    // row was not valid UTF-8.
    if (unicode::decodeUtf8Lossy(text) != text) {
        throw DiagnosticLog::ReadError(DiagnosticLog::ReadError::damaged);
    }
    return text;
}

// Holds the settings for the shared log until its first use. Once made is set they have been
// handed over and can't be replaced.
struct SharedSetup {
    std::mutex mutex;
    std::optional<DiagnosticLog::Settings> settings;
    bool made = false;
};

SharedSetup& sharedSetup() {
    static NeverDestroyed<SharedSetup> setup;
    return setup.get();
}

DiagnosticLog::Settings takeSharedSettings() {
    auto& setup = sharedSetup();
    std::lock_guard lock(setup.mutex);
    // Set under the same lock that guards configureShared(), so a configuration either arrives in
    // time to be used or is refused with an exception.
    setup.made = true;
    return setup.settings ? std::move(*setup.settings) : DiagnosticLog::Settings{};
}

}  // namespace

const char* DiagnosticLog::ReadError::what() const noexcept {
    return value_ == incorrectKey ? "incorrect diagnostic log key" : "damaged diagnostic log";
}

DiagnosticLog& DiagnosticLog::shared() {
    // Never destroyed, and its queue is closed when the process begins to exit: events still queued
    // then are lost, and nothing of the log runs in the process's end (no flush, no teardown).
    static NeverDestroyed<DiagnosticLog> log(takeSharedSettings());
    static const int closedAtExit = std::atexit([] { log.get().queue_.close(); });
    static_cast<void>(closedAtExit);
    return log.get();
}

void DiagnosticLog::configureShared(Settings settings) {
    auto& setup = sharedSetup();
    std::lock_guard lock(setup.mutex);
    if (setup.made) {
        throw std::logic_error("the shared diagnostic log is already in use");
    }
    setup.settings = std::move(settings);
}

DiagnosticLog::DiagnosticLog() : DiagnosticLog(Settings{}) {}

DiagnosticLog::DiagnosticLog(Settings settings)
    : files_(folderFor(settings), settings.maxBytes, settings.retention, std::move(settings.now)),
      queue_(std::string(queueLabel)) {
    // 210,000 rounds take a noticeable moment: the first job derives the key, so neither the
    // thread that makes the log nor any recorder waits for it, and every later job finds it ready.
    queue_.async([this] { key_ = derive(BuildSettings::diagnosticLogPassword); });
}

Bytes DiagnosticLog::derive(std::string_view password) {
    return crypto::pbkdf2HmacSha256(password, BuildSettings::keyDerivationSalt, kDerivationRounds, kKeyLength);
}

bool DiagnosticLog::isPrivateField(std::string_view name) {
    const std::string lower = lowerCased(name);
    // Only the queried name is lower-cased, so an entry of privateFields has to be in lower case
    // to match.
    return std::ranges::find(privateFields, lower) != privateFields.end();
}

void DiagnosticLog::record(std::string_view event, Fields fields) noexcept {
    try {
        // Private fields go before the job is queued, so their values never wait in it. The event
        // name is copied below because the caller's view may be gone when the job runs.
        std::erase_if(fields, [](const auto& field) { return isPrivateField(field.first); });
        queue_.async([this, event = std::string(event), fields = std::move(fields)] {
            try {
                write(event, fields);
            } catch (...) {
                // A diagnostic event is never worth a failure: this one is lost.
            }
        });
    } catch (...) {
    }
}

void DiagnosticLog::write(std::string_view event, const Fields& fields) {
    const std::string row = DiagnosticLogLine::row(event, fields, files_.now());
    std::string line = DiagnosticLogLine::seal(key_, row);
    // The limit applies to the sealed line, not to the plain row. A line over it is replaced by a
    // small event that keeps the original name and the plain size: a row of 5000 bytes leaves
    // "bytes" as "5000".
    if (static_cast<std::int64_t>(line.size()) > files_.maxBytes()) {
        const Fields tooLarge{{"bytes", std::to_string(row.size())}, {"originalEvent", std::string(event)}};
        line = DiagnosticLogLine::seal(key_, DiagnosticLogLine::row("log.entryTooLarge", tooLarge, files_.now()));
    }
    files_.append(line);
}

void DiagnosticLog::recordDeviceCode(std::string_view code) noexcept {
    if (!isDeviceCode(code)) {
        return;
    }
    try {
        queue_.async([this, code = std::string(code)] {
            std::string line;
            try {
                line = DiagnosticLogLine::seal(
                    key_, DiagnosticLogLine::row("device.code", {{"device_code", code}}, files_.now()));
                // Stored only after sealing has succeeded, so a failure there keeps the previous
                // record, and before appending, so a failed write doesn't lose the new one.
                deviceCodeRecord_ = line;
            } catch (...) {
                return;
            }
            try {
                files_.append(line);
            } catch (...) {
                // The line stays in memory and still heads the next upload.
            }
        });
    } catch (...) {
    }
}

std::string DiagnosticLog::read(std::string_view password) {
    // Derived on the caller's thread, so the slow rounds don't hold up events waiting in the
    // queue.
    const Bytes candidate = derive(password);
    return queue_.sync([this, &candidate] {
        if (!sameKey(candidate, key_)) {
            throw ReadError(ReadError::incorrectKey);
        }
        files_.prepare();
        std::string rows;
        // Rows come out in the order of redactedFilenames, and a file without contents is passed
        // over. One damaged line ends the whole read with an exception; no partial text is
        // returned.
        for (const auto name : redactedFilenames) {
            const auto contents = files_.read(name);
            if (!contents) {
                continue;
            }
            std::string_view rest(reinterpret_cast<const char*>(contents->data()), contents->size());
            while (!rest.empty()) {
                const auto newline = rest.find('\n');
                // With "AA\nBB" the first pass takes "AA" and leaves "BB"; the second finds no
                // newline, takes all that remains and ends the loop.
                const auto line = rest.substr(0, newline);
                rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
                if (line.empty()) {
                    continue;
                }
                if (!rows.empty()) {
                    rows.push_back('\n');
                }
                rows.append(openLine(candidate, line));
            }
        }
        return rows;
    });
}

std::string DiagnosticLog::uploadSnapshot(std::int64_t limit) {
    return queue_.sync([this, limit] {
        files_.prepare();
        // The lines are handed on still sealed, so no password is needed here. Running on the
        // queue also keeps deviceCodeRecord_ from changing during the collection.
        auto snapshot = DiagnosticLogSnapshot::collect(
            deviceCodeRecord_, [this](std::string_view name) { return files_.read(name); }, limit);
        if (!snapshot) {
            throw SnapshotError(SnapshotError::noLogs);
        }
        return std::move(*snapshot);
    });
}

std::string DiagnosticLog::endpoint(std::optional<std::string_view> url) {
    if (!url) {
        return "invalid-url";
    }
    const auto parts = url::parse(*url);
    if (!parts || !parts->host || parts->host->empty()) {
        return "invalid-url";
    }
    // Only the host goes on, through the privacy filter; path, query and user information are
    // dropped.
    return LogPrivacy::host(*parts->host);
}

std::string DiagnosticLog::errorCode(const std::exception& error) {
    // Asked first, so an error type with its own stable domain keeps it even when it also derives
    // from one of the types below.
    if (const auto* coded = dynamic_cast<const CodedError*>(&error)) {
        return coded->errorDomain() + ":" + std::to_string(coded->errorCode());
    }
    // Transfers fail with the URL-loading domain and code, as on every other platform we log from.
    if (const auto* transport = dynamic_cast<const http::TransportError*>(&error)) {
        return transport->domain() + ":" + std::to_string(transport->code());
    }
    if (const auto* json = dynamic_cast<const JsonError*>(&error)) {
        return json->domain() + ":" + std::to_string(json->code());
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // A missing file in the generic category, for example, gives "generic:2".
        return std::string(system->code().category().name()) + ":" + std::to_string(system->code().value());
    }
    // typeid sees the dynamic type, so a plain std::runtime_error becomes "std::runtime_error:0".
    // The message is left out.
    return demangled(typeid(error).name()) + ":0";
}

std::string DiagnosticLog::errorCode(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined behaviour, so it is answered before the try.
    if (!error) {
        return "unknown:0";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorCode(e);
    } catch (const CodedError& coded) {
        // Reached by coded errors that don't derive from std::exception, which CodedError itself
        // doesn't require.
        return coded.errorDomain() + ":" + std::to_string(coded.errorCode());
    } catch (...) {
        // Names thrown values of other types: a thrown int gives "int:0". The type can be null for
        // an exception from outside C++.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return (type != nullptr ? demangled(type->name()) : std::string("unknown")) + ":0";
    }
}

}  // namespace velora
