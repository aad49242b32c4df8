// The shell: opening a link or a file in the program the person chose for it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantis::win {

// Opens `target` (a link or a file) with the shell and gives the shell's error. Linux has
// no single shell: `xdg-open` does it when it is installed; without it nothing is opened
// and the call succeeds, so callers print what they open.
base::Status Open(const std::string& target);

// True for an absolute http or https address: the only links the host hands to the shell,
// because the shell would also run a program or open a file given to it.
bool IsWebLink(std::string_view url);

// Opens a web address in the default browser; anything but an http or https address is
// refused without reaching the shell.
base::Status OpenLink(const std::string& url);

}  // namespace corvantis::win
