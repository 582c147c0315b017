// The Tcl command names through which widgets reach the application's actions.
// UI thread only.
#pragma once

namespace corvalen {

class InstallerApp;

inline constexpr const char* kPrevStepCommand = "::corvalen_prev_step";
inline constexpr const char* kNextStepCommand = "::corvalen_next_step";
inline constexpr const char* kQuitCommand = "::corvalen_quit";
inline constexpr const char* kLangSelectedCommand = "::corvalen_lang_selected";
inline constexpr const char* kSelectFolderCommand = "::corvalen_select_folder";
inline constexpr const char* kStartDownloadsCommand = "::corvalen_start_downloads";

// Creates every command above, each calling its method of `app`.
void bind_commands(InstallerApp& app);

}  // namespace corvalen
