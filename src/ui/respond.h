// The shapes of the panel's answers.
#pragma once
#include <string>
#include <string_view>

#include "ui/httpd.h"

namespace tarn::ui {

// Plain-text error: the message and a line feed, never sniffed as markup.
Response textError(int status, std::string_view msg);
// A short success text, as is.
Response textOK(std::string_view body);
// A JSON document (already HTML-safe from the canonical writer) and a line feed.
Response jsonOK(std::string doc);
// Status only, no body.
Response empty(int status = 200);
Response htmlOK(std::string page);

inline constexpr std::string_view notFound = "404 page not found";
inline constexpr std::string_view postOnly = "POST only";

}  // namespace tarn::ui
