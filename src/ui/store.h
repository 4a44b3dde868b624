// The sign-in files: owner-only folder and files, errors worded like the
// system's own ("open <path>: permission denied").
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::ui {

// Creates dir and its missing parents with owner-only permissions (0700).
Status makePrivateDirs(const std::string& dir);

// Writes data to path with owner-only read and write (0600), replacing
// earlier content; a file that existed with wider permissions is narrowed.
Status writePrivateFile(const std::string& path, std::string_view data);

Result<std::string> readWholeFile(const std::string& path);

// Whether path is certainly gone (not merely unreadable).
bool fileGone(const std::string& path);

// Deletes path; a missing file is no error worth reporting.
void removeFile(const std::string& path);

// The folder part of path ("." when it has none).
std::string dirOf(const std::string& path);

}  // namespace tarn::ui
