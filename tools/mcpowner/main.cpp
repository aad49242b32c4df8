// corvantis-mcpowner: a test helper that owns a StudioMCP client, so that a test can kill
// the owner outright and check that nothing the client started outlives it.
//
//   corvantis-mcpowner GUARD PROGRAM [ARGS...]
//
// GUARD is our executable, whose tree-guard role then keeps the server's tree; an empty
// GUARD starts the server directly. Makes one tool call, prints the process id that
// answered it, and waits until its standard input ends; then closes the client.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "studio/mcp.h"

int main(int argc, char** argv) {
  using namespace corvantis;
  if (argc < 3) {
    std::fprintf(stderr, "usage: corvantis-mcpowner GUARD PROGRAM [ARGS...]\n");
    return 2;
  }
  studio::MCP::Options o;
  if (argv[1][0] != '\0') o.tree_guard = {argv[1], std::string(base::kTreeGuardRole)};
  const studio::Command cmd{argv[2], std::vector<std::string>(argv + 3, argv + argc)};
  studio::MCP mcp([&] { return base::Result<std::optional<studio::Command>>(cmd); }, "corvantis", "1", o);
  auto r = mcp.Call(base::Context::Background(), "get_console_output", std::nullopt, std::chrono::seconds(20));
  const base::Value* pid = r ? r->Find("structuredContent") : nullptr;
  pid = pid != nullptr ? pid->Find("pid") : nullptr;
  if (pid == nullptr || !pid->IsNumber()) {
    std::fprintf(stderr, "corvantis-mcpowner: %s\n", r ? "no process id in the answer" : r.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", pid->NumberText().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  mcp.Close();
  return 0;
}
