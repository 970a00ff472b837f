/*
 * Remembers one authority file for the whole process under a mutex, and answers a lookup with the
 * session's own file first, turning to the shared one only when that is empty.
 */
#include "platform/http/TestTrust.h"

#include <mutex>

namespace velora::http {
namespace {

std::mutex trustMutex;
std::string& processTrust() {
    static std::string file;
    return file;
}

}  // namespace

void setTestCertificateAuthorityFile(std::string authorityFile) {
    std::lock_guard lock(trustMutex);
    processTrust() = std::move(authorityFile);
}

std::string testCertificateAuthorityFileFor(const std::string& sessionFile) {
    if (!sessionFile.empty()) return sessionFile;
    std::lock_guard lock(trustMutex);
    return processTrust();
}

}  // namespace velora::http
