/*
 * Hands the arguments after the program name to cli::Main.
 */
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  return corvantis::cli::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
