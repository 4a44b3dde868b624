// How a program of the launcher marks its requests to a control panel.
#pragma once
#include <string_view>

namespace tarn::ui {

// Sent by the panel's own page with every request and by another copy of
// the launcher (asking a running one to close). A page of another site can
// only send a header of its own choosing after asking the panel first (a
// CORS preflight), which the panel never grants, so its presence shows that
// an action was not sent by some other web page.
inline constexpr std::string_view CallerHeader = "X-TARN-Caller";

}  // namespace tarn::ui
