// Test support: the id of a process that has ended (a child started and waited for), as
// a killed writer leaves in the names of its files.
#pragma once

#include <gtest/gtest.h>

#include "base/process.h"

namespace corvantis::testing {

inline int GoneProcessID() {
  base::ProcessOptions o;
  o.argv = {"true"};
  o.in = o.out = o.err = base::Stdio::Null;
  auto p = base::Process::Start(o);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  if (!p) return 0;
  p->Wait();
  return p->Pid();
}

}  // namespace corvantis::testing
