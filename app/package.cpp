#include "app/package.h"

#include <string>

#include "platform/desktop.h"

namespace tarn::app {

bool listedInPackage(std::string_view self, std::string_view fileList) {
  if (self.empty()) return false;
  while (!fileList.empty()) {
    const size_t nl = fileList.find('\n');
    if (fileList.substr(0, nl) == self) return true;
    fileList = nl == std::string_view::npos ? std::string_view() : fileList.substr(nl + 1);
  }
  return false;
}

bool packageManaged() {
  auto self = platform::executablePath();
  // The package puts the program in /usr/bin: a copy anywhere else is not
  // the package's, and no package manager need be asked.
  if (!self || !self->starts_with("/usr/")) return false;
  auto list = platform::packageFileList(kPackageName);
  return list && listedInPackage(*self, *list);
}

}  // namespace tarn::app
