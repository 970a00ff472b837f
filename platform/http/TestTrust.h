#pragma once

#include <string>

namespace velora::http {

// For tests and the test client only: the PEM file of the certificate authorities that every session
// of the process trusts, in place of the system's store, when its own settings name none. It lets a
// test reach a loopback server through a session the product builds itself. Set it before the
// transfers it is meant for; an empty text goes back to the system's store. The product never calls it.
void setTestCertificateAuthorityFile(std::string authorityFile);

// The file in force for a session whose settings name `sessionFile`: that one when it is set, else
// the process-wide one above, else empty (the system's store).
std::string testCertificateAuthorityFileFor(const std::string& sessionFile);

}  // namespace velora::http
