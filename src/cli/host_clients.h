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

// What a client prints when the host's pipe exists but the host takes no new client.
inline constexpr std::string_view kBusyText = "Corvantis is running but too busy to answer. Try again in a moment.";

// What a client prints when DialHost failed with `err`.
std::string_view DialFailureText(const base::Error& err);

// Connects to the host of `p` as the command line.
base::Result<std::unique_ptr<control::Client>> DialHost(const paths::Paths& p);

}  // namespace corvantis::cli
