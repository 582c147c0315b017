// Where the program's shipped files (the instrument file, the CA list) lie: next to
// the executable in a build tree, or <prefix>/share/corvalen-setup when installed.
// The one place that differs between Linux and macOS. Any thread.
#pragma once

#include <string>

namespace corvalen {

// The folder of shipped files; throws std::runtime_error when it cannot be found.
std::string resource_dir();

}  // namespace corvalen
