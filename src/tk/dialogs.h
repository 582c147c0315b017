// The toolkit's modal dialogs: message boxes and the folder chooser. UI thread only;
// each returns when the user has closed the dialog.
#pragma once

#include <string>

#include "tk/interp.h"

namespace tk {

enum class BoxIcon { warning, error, info };

void message_box(Interp& interp, BoxIcon icon, const std::string& title, const std::string& message);

// The chosen folder in standard UTF-8, or "" when the user cancelled.
std::string choose_directory(Interp& interp);

}  // namespace tk
