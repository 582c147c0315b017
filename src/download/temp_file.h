// A new, empty file beside another one, under a name no manifest entry can have, to be
// renamed over it once whole. Any thread.
#pragma once

#include <string>

namespace corvalen {

struct TempFile {
  int fd;
  std::string path;
};

// Opens a new file in the folder of `dest`, with the mode a plain create would give;
// throws std::system_error naming the folder.
TempFile create_temp_beside(const std::string& dest);

}  // namespace corvalen
