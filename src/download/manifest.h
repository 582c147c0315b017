// The library's fixed folder names and the manifest of every file the download fetches, in
// download order. Constant data, readable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvalen {

struct ManifestEntry {
  std::string name;  // the file's name on disk, without a folder
  std::string url;   // raw: blanks and parentheses as in the name
};

inline constexpr std::string_view LIB_NAME = "Corvalen Pro";
inline constexpr std::string_view SAMPLES_SUBFOLDER = "Samples";
inline constexpr std::string_view INSTRUMENTS_SUBFOLDER = "Instruments";
inline constexpr std::string_view OBJECT_STORAGE_HOST = "corvalen-library.objects.example.net";
inline constexpr std::string_view FILE_SHARING_HOST = "share.example.com";

// The files that go into the library folder itself; every other entry goes into Samples.
extern const std::vector<std::string> ROOT_FILES;
extern const std::vector<ManifestEntry> DOWNLOAD_FILES;

// Exact and case-sensitive, like the file names.
bool is_root_file(std::string_view name);

}  // namespace corvalen
