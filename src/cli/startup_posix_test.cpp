// What the program loads to start: the roles that never reach the network load no
// HTTP library (it is opened when the HTTP client is first used), and the roles that never
// touch a picture load no picture library (each is opened when its codec is first used).
#include <gtest/gtest.h>

#include <string>

#include "base/process.h"
#include "testing/locations.h"

namespace corvantis::cli {
namespace {

TEST(Startup, LightRolesLoadNoHttpLibrary) {
  for (const char* role : {"version", "--help"}) {
    base::ProcessOptions o;
    o.argv = {testing::CorvantisBin(), role};
    // The dynamic loader names every library it looks for.
    o.env = {{"LD_DEBUG", "libs"}};
    auto r = base::RunCommand(o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 0) << role;
    // Only the GNU loader traces; elsewhere there is nothing to look at.
    if (r->err.find("find library=") == std::string::npos) GTEST_SKIP() << "the loader does not trace: " << r->err;
    for (const char* lib : {"libcurl", "libspng", "libturbojpeg", "libgif", "libnice", "libglib", "libsrtp2"}) {
      EXPECT_EQ(r->err.find(lib), std::string::npos) << role << " loads " << lib << ":\n" << r->err;
    }
  }
}

}  // namespace
}  // namespace corvantis::cli
