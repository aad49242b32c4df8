// What the command-line clients of a running host share.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "control/client.h"
#include "paths/paths.h"

namespace corvantis::cli {

// What a client prints when no host answers.
inline constexpr std::string_view kNotRunningText =
    "Corvantis is not running. Start it from the Start menu, or run: corvantis";

// Connects to the host of `p` as the command line.
base::Result<std::unique_ptr<control::Client>> DialHost(const paths::Paths& p);

}  // namespace corvantis::cli
