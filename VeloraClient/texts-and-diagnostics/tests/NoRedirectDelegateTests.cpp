/*
 * Runs a session with NoRedirectDelegate against two local HTTPS servers, one redirecting to the
 * other, and checks that the redirect reply itself is the result.
 */
#include "VeloraClient/texts-and-diagnostics/NoRedirectDelegate.h"

#include <gtest/gtest.h>

#include "platform/http/Session.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora {
namespace {

using testing::HttpsReply;
using testing::HttpsTestServer;

TEST(NoRedirectDelegate, TheRedirectAnswerEndsTheTransferAndItsTargetIsNeverAsked) {
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        HttpsTestServer server;
        // A separate server, so a followed redirect would show up in its own request count as well
        // as in the "followed" body.
        HttpsTestServer target;
        target.setDefaultReply(HttpsReply::withStatus(200, "followed"));
        server.enqueue(HttpsReply::redirect(status, target.url("/landing"), "see elsewhere"));
        http::SessionConfig config;
        config.testCertificateAuthorityFile = server.authorityFile();
        const http::Session session(config, std::make_shared<NoRedirectDelegate>());

        const http::Response response = session.perform({.url = server.url("/start")});

        // Status and body must both be those of the first answer, so callers can still read what
        // the redirecting server said.
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(toString(response.body), "see elsewhere");
        EXPECT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(target.requestCount(), 0u);
    }
}

}  // namespace
}  // namespace velora
