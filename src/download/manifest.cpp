/*
 * Builds the constant tables of files to fetch while the program starts, before main. Small
 * helpers turn a file name into an entry with its address on one of two hosts, and is_root_file()
 * looks a name up in the shorter table. The host names are compile-time constants, so building the
 * tables needs no other global to be ready; code that runs during another file's start-up must not
 * read them, as they may still be empty.
 */
#include "download/manifest.h"

#include <algorithm>

namespace corvalen {
namespace {

// Adds the name unescaped; HttpsClient::get() encodes the blanks when it sends the request.
std::string storage_url(std::string_view path_name) {
  std::string url = "https://";
  url.append(OBJECT_STORAGE_HOST);
  url.push_back('/');
  url.append(path_name);
  return url;
}

// For files whose name on disk and on the server is the same, letter case included: "Ensemble
// Tutti.NKX" keeps its upper-case extension in both places.
ManifestEntry on_storage(std::string_view name) { return {std::string(name), storage_url(name)}; }

// A few samples are stored under an upper-case extension on the server only.
ManifestEntry on_storage_as(std::string_view name, std::string_view path_name) {
  return {std::string(name), storage_url(path_name)};
}

// The server finds the file by `id` alone; `name` serves just for the disk.
ManifestEntry on_file_sharing(std::string_view name, std::string_view id) {
  std::string url = "https://";
  url.append(FILE_SHARING_HOST);
  url.append("/uc?export=download&id=");
  url.append(id);
  return {std::string(name), std::move(url)};
}

}  // namespace

// Spell these exactly as in DOWNLOAD_FILES: a name that differs even in case is not recognised as
// a root file.
const std::vector<std::string> ROOT_FILES = {
    "Corvalen Pro.nicnt",
    "Corvalen Pro_info.nkc",
    "Corvalen Pro_info.nkr",
    "Wallpaper.png",
};

// Entries are fetched in this order, so the four root files come before the samples.
const std::vector<ManifestEntry> DOWNLOAD_FILES = {
    on_storage("Corvalen Pro.nicnt"),
    on_storage("Corvalen Pro_info.nkc"),
    on_storage("Corvalen Pro_info.nkr"),
    on_file_sharing("Wallpaper.png", "1Zq8Kc_T3vWm9xLr2Bn7Hd_5Yp0Fg4Js6"),
    on_storage("Bass Sustain C1.nkx"),
    on_storage("Bass Sustain G1.nkx"),
    on_storage("Bass Staccato C1.nkx"),
    on_storage("Bass Staccato G1.nkx"),
    on_storage("Bass_Pizzicato_C1.nkx"),
    on_storage("Bass_Pizzicato_G1.nkx"),
    on_storage("Cello Sustain C2.nkx"),
    on_storage("Cello Sustain G2.nkx"),
    on_storage("Cello Legato C2.nkx"),
    on_storage("Cello Legato G2.nkx"),
    on_storage("Cello_Tremolo.nkx"),
    on_storage("Viola Sustain C3.nkx"),
    on_storage("Viola Sustain G3.nkx"),
    on_storage("Viola Spiccato.nkx"),
    on_storage("Viola_Harmonics.nkx"),
    on_storage("Violin Sustain C4.nkx"),
    on_storage("Violin Sustain G4.nkx"),
    on_storage("Violin Legato C4.nkx"),
    on_storage("Violin Legato G4.nkx"),
    on_storage("Violin_Col_Legno.nkx"),
    on_storage("Violin Trill_Half.nkx"),
    on_storage("Violin Trill_Whole.nkx"),
    on_storage("Ensemble Tutti.NKX"),
    on_storage("Ensemble Swell.nkx"),
    on_storage("Ensemble Marcato.nkx"),
    on_storage("Ensemble_Sforzando.nkx"),
    on_storage("Harp Gliss Up.nkx"),
    on_storage("Harp Gliss Down.nkx"),
    on_storage("Harp Plucked C3.nkx"),
    on_storage("Harp_Harmonics.nkx"),
    on_storage("Piano Soft C4.nkx"),
    on_storage("Piano Hard C4.nkx"),
    on_storage("PianoRelease.nkx"),
    on_storage("Celesta.nkx"),
    on_storage("Glockenspiel.nkx"),
    on_storage("Choir Aah Low.nkx"),
    on_storage("Choir Ooh High.nkx"),
    on_storage("CHOIR_STAB.NKX"),
    on_storage("Choir Whisper.NKX"),
    on_storage("Timpani_Roll.nkx"),
    on_storage_as("Timpani Hit Soft.nkx", "Timpani Hit Soft.NKX"),
    on_storage_as("Timpani Hit Hard.nkx", "Timpani Hit Hard.NKX"),
    on_storage_as("Gong_Long_Decay.nkx", "Gong_Long_Decay.NKX"),
    on_storage("Pad Warm (Soft).nkx"),
    on_storage("PadAir(Alt).nkx"),
    on_storage("Tubular Bells.nkx"),
    on_storage("Noise_FX.nkx"),
};

bool is_root_file(std::string_view name) {
  return std::find(ROOT_FILES.begin(), ROOT_FILES.end(), name) != ROOT_FILES.end();
}

}  // namespace corvalen
