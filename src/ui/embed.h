// The page's files, compiled into the program at build time from src/ui/web
// (see embed.cmake), so the launcher needs nothing beside its executable.
#pragma once
#include <span>
#include <string_view>

namespace tarn::ui {

struct EmbeddedFile {
  std::string_view path;  // relative to the tree, "/"-separated: "static/app.js"
  std::string_view data;
};

// Every file of the tree, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

// The file at exactly this path, or nullptr.
const EmbeddedFile* FindFile(std::string_view path);

// The Content-Type for a file name, by its extension.
std::string_view ContentType(std::string_view path);

}  // namespace tarn::ui
