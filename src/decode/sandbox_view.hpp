// What the decoder reads once it runs, shared by the program that starts it (its read-only view
// of the file system) and the decoder itself (its file rules): its libraries, the pixbuf loaders
// and their cache, fontconfig's files and the fonts. Nothing of the user's home, /tmp or /run.
#pragma once

#include <string_view>

namespace ostrel::decode {

inline constexpr std::string_view kLoaderReadPaths[] = {
    "/usr/lib",           "/usr/lib64",  "/usr/lib32",           "/usr/local/lib", "/usr/share/fonts",
    "/usr/local/share/fonts", "/usr/share/fontconfig", "/etc/fonts", "/var/cache/fontconfig", "/etc/ld.so.cache",
};

// The top-level library folders, which are links into /usr on most systems.
inline constexpr std::string_view kLibraryRoots[] = {"/lib", "/lib64", "/lib32"};

// Variables of the decoder's environment that name further files the loaders read.
inline constexpr std::string_view kLoaderPathVariables[] = {"GDK_PIXBUF_MODULE_FILE", "FONTCONFIG_FILE",
                                                            "FONTCONFIG_PATH"};

}  // namespace ostrel::decode
