#include "window/window.h"

namespace tarn::window {

std::string navigationURL(std::string_view url) {
  std::string nav(url);
  nav += url.find('?') != std::string_view::npos ? "&native=1" : "?native=1";
  return nav;
}

}  // namespace tarn::window
