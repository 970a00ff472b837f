#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktopproxy/ProxyStoreKind.h"
#include "platform/plist/PlistValue.h"

// How the helper and the store tool it runs as a user talk, both ends of it:
//   <tool> --uid <uid> --system-root <root> <verb> <store name>   < request   > answer
//   read        no request; answers the store's keys that are set, an XML dictionary
//   read-keys   the key names, an XML array; answers those of them that are set, an XML dictionary in
//               which a value too large for the answer stands as oversized()
//   write       a change, StoreChange::toPlist() as XML; answers the keys it did not write, an XML
//               array (empty when it wrote them all)
// The request travels on standard input, never on the command line, which every local user may read.
// The tool exits with `done` once it read the store or tried the change, `failed` on any other
// failure, `misused` for a wrong command line or request. An answer is taken only with `done`.
namespace velora::desktopproxy::StoreToolProtocol {

inline constexpr const char* uidOption = "--uid";
inline constexpr const char* systemRootOption = "--system-root";

enum class Verb { read, readKeys, write };
std::string_view nameOf(Verb verb);
std::optional<Verb> verbNamed(std::string_view name);
// What follows the options on the tool's command line.
std::vector<std::string> command(Verb verb, const ProxyStoreKind& store);

inline constexpr int done = 0;
inline constexpr int failed = 1;
inline constexpr int misused = 2;

// The most an answer may hold: far above what any user sets (an ignore-hosts list of 30,000 names).
// A request may be twice that, so every change made from an answer fits: it holds at most the
// answer's values, one level deeper in the XML (a tab more on each line), and a few key names.
inline constexpr std::size_t maximumAnswerBytes = 1024 * 1024;
inline constexpr std::size_t maximumRequestBytes = 2 * maximumAnswerBytes;

// The request of read-keys.
std::string keysRequest(const std::vector<std::string>& keys);
// The key names an array of strings holds, as read-keys is asked and write answers; nullopt for
// anything else.
std::optional<std::vector<std::string>> keyNames(const plist::PlistValue& value);

// Stands for a value too large for an answer. No value of a store has this shape, so it is never
// equal to one that was switched or held before.
plist::PlistValue oversized();
// The answer of read-keys: `values` cut down to `keys`, the largest values standing as oversized(),
// one after the other, until the answer fits `cap` bytes.
plist::PlistDict answerOf(const plist::PlistDict& values, const std::vector<std::string>& keys,
                          std::size_t cap = maximumAnswerBytes);
// The store's values in an answer of read or read-keys; nullopt for anything but a dictionary of at
// most maximumAnswerBytes.
std::optional<plist::PlistDict> valuesIn(std::string_view answer);

// The answer of write, and the keys it names; nullopt for anything but such an answer.
std::string writeAnswer(const std::vector<std::string>& unwritten);
std::optional<std::vector<std::string>> unwrittenIn(std::string_view answer);

}  // namespace velora::desktopproxy::StoreToolProtocol
