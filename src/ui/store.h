// The sign-in files: owner-only folder and files, errors worded like the
// system's own ("open <path>: permission denied").
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::ui {

// Creates dir and its missing parents with owner-only permissions (0700).
Status makePrivateDirs(const std::string& dir);

// Replaces path's content with data in one step (platform::writeFileAtomic):
// owner-only read and write (0600), never written through a link, and a
// reader of the token file sees the old token or the new, never an empty
// file.
Status writePrivateFile(const std::string& path, std::string_view data);

Result<std::string> readWholeFile(const std::string& path);

// Whether path is certainly gone (not merely unreadable).
bool fileGone(const std::string& path);

// Deletes path; a file that is already gone is no error.
Status removeFile(const std::string& path);

// The folder part of path ("." when it has none).
std::string dirOf(const std::string& path);

}  // namespace tarn::ui
