// Whether this copy of the launcher belongs to the system's package manager
// (the Debian package installs it as /usr/bin/tarn-launcher). Such a copy
// runs in place: it never installs itself into the user's folder and never
// replaces itself with a download, which would fight the package manager
// (and could not write to /usr/bin anyway); the update banner tells the
// player to update through the package manager instead.
//
// The decision is made at run time from the package manager's own record of
// the package's files (dpkg-query), not baked into the build: the packaged program and the bare
// download are the same bytes, and a copy taken out of the package is an
// ordinary download again.
#pragma once
#include <string_view>

namespace tarn::app {

inline constexpr std::string_view kPackageName = "tarn-launcher";
inline constexpr std::string_view kPackageUpdateHint =
    "Installed by your system's package manager: update it there (for example: sudo apt upgrade).";

// Whether self (the running executable's resolved path) is one of the
// lines of fileList, the package manager's list of the package's files.
bool listedInPackage(std::string_view self, std::string_view fileList);

// Whether the running executable was installed by the package.
bool packageManaged();

}  // namespace tarn::app
