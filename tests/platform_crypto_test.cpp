// OpenSSL as the library sets it up (platform/CryptoLibrary.h): no clean-up
// at process exit, so that OpenSSL still works in whatever runs then.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/Md5.h"
#include "xmlrpc/XmlRpcCommon.h"

namespace vlx {
namespace {

void Md5AtExit() {
    try {
        std::fprintf(stderr, "md5 at exit %s\n", Hash128AsHex(MD5Hash("abc")).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "md5 at exit failed: %s\n", e.what());
    }
}

TEST(CryptoAtExit, OpenSslStillWorksInExitHandlersThatRunAfterItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process: the handler is registered before the library's
    // first use of OpenSSL, so it runs after any exit handler OpenSSL
    // registers then.
    EXPECT_EXIT(
        {
            std::atexit(Md5AtExit);
            MD5Hash("first use");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "md5 at exit 98500190B04FD23C7D3F96D6727FE128");
}

}  // namespace
}  // namespace vlx
