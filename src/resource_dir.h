// Where the program's shipped files (the instrument file, the CA list) lie: next to
// the executable in a build tree, or <prefix>/share/corvalen-setup when installed.
// One of the three places where Linux and macOS differ (the README lists them). Any thread.
#pragma once

#include <string>

namespace corvalen {

// The folder of shipped files; throws std::runtime_error when it cannot be found.
std::string resource_dir();

}  // namespace corvalen
