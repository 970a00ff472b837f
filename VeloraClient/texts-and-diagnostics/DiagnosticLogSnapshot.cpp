/*
 * Picks the newest stored log rows that fit into a byte limit and joins them into one text, oldest
 * first. Room for the device line is set aside first; then the active file and after it the
 * previous one are walked from their last lines backwards, so the budget goes to the newest rows.
 * Rows are held as views into the file contents until a reversed pass joins them in time order.
 */
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogSnapshot.h"

#include <algorithm>
#include <deque>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLogFolder.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"

namespace velora::DiagnosticLogSnapshot {
namespace {

constexpr std::size_t kSmallestSealedBox = crypto::aesGcmNonceLength + crypto::aesGcmTagLength;

// Lines of a file up to its last newline, newest first, without empty pieces.
std::vector<std::string_view> completeLinesNewestFirst(std::string_view contents) {
    std::vector<std::string_view> lines;
    const auto lastNewline = contents.rfind('\n');
    // Without a newline there is only an unfinished line, so nothing is kept; "a\nb\nc" yields
    // "b", then "a".
    if (lastNewline == std::string_view::npos) {
        return lines;
    }
    std::string_view kept = contents.substr(0, lastNewline);
    while (!kept.empty()) {
        const auto at = kept.rfind('\n');
        const auto line = at == std::string_view::npos ? kept : kept.substr(at + 1);
        if (!line.empty()) {
            lines.push_back(line);
        }
        kept = at == std::string_view::npos ? std::string_view{} : kept.substr(0, at);
    }
    return lines;
}

bool couldBeSealedRow(std::string_view line) {
    const auto decoded = crypto::base64DecodeStrict(line);
    // A box of exactly nonce plus tag would seal no data, so a row needs at least one byte more.
    return decoded && decoded->size() > kSmallestSealedBox;
}

}  // namespace

std::optional<std::string> collect(const std::optional<std::string>& deviceLine, const FileReader& read,
                                   std::int64_t limit) {
    std::optional<std::string_view> head;
    if (deviceLine && static_cast<std::int64_t>(deviceLine->size()) <= limit) {
        head = *deviceLine;
    }
    // The device line carries its own newline, while lines cut from a file have none, so the
    // comparison needs it removed.
    const std::string_view headCopy = head ? head->substr(0, head->size() - 1) : std::string_view{};
    // With a limit of 100 and a 40-byte device line, 60 bytes remain: a 59-character row costs 60
    // with its newline and still fits.
    std::int64_t budget = limit - (head ? static_cast<std::int64_t>(head->size()) : 0);

    // The files' contents must outlive the views taken into them (a deque never moves them).
    std::deque<std::string> contents;
    std::vector<std::string_view> taken;  // newest first
    bool stopped = false;
    for (const auto name : {DiagnosticLogFolder::activeFilename, DiagnosticLogFolder::previousFilename}) {
        if (stopped) {
            break;
        }
        const auto bytes = read(name);
        if (!bytes) {
            continue;
        }
        const std::string& text = contents.emplace_back(toString(*bytes));
        for (const auto line : completeLinesNewestFirst(text)) {
            if (head && line == headCopy) {
                continue;
            }
            const auto cost = static_cast<std::int64_t>(line.size()) + 1;
            if (cost > budget) {
                // Before anything is taken, an oversized line is skipped so that an older, shorter
                // one can still be sent. Later it ends the walk, including the older file, rather
                // than leaving a gap.
                if (taken.empty()) {
                    continue;
                }
                stopped = true;
                break;
            }
            if (!couldBeSealedRow(line)) {
                continue;
            }
            taken.push_back(line);
            budget -= cost;
        }
    }

    if (!head && taken.empty()) {
        return std::nullopt;
    }
    std::string result(head.value_or(std::string_view{}));
    for (auto line = taken.rbegin(); line != taken.rend(); ++line) {
        result.append(*line);
        result.push_back('\n');
    }
    return result;
}

}  // namespace velora::DiagnosticLogSnapshot
