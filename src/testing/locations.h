// Where the tests find the programs they start and the files they read. The build writes
// these paths into one generated source file, so that no other test file depends on the
// folder the build happens in (and a compile of another clone can reuse it).
#pragma once

#include <string>

namespace corvantis::testing {

std::string CorvantisBin();  // the corvantis executable of this build
std::string ToolsDir();      // the folder of this build's stand-in programs (tools/<name>/<program>)
std::string SourceDir();     // the root of the source tree

}  // namespace corvantis::testing
