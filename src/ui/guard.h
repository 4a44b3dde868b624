// Keeps other web pages away from the panel. Any page the player visits may
// send requests to 127.0.0.1 (a link, an image, a form), and a page on a
// host name that re-resolves to 127.0.0.1 can even read the answers. So
// every request must name the panel itself in its Host header, and an
// action must be a POST that positively shows it comes from the panel's own
// page or from another copy of the launcher: the absence of browser headers
// proves nothing, since a browser without Fetch Metadata sends none for an
// image.
#pragma once
#include <cstdint>
#include <string_view>

#include "ui/httpd.h"

namespace tarn::ui {

// Whether host is 127.0.0.1, localhost or [::1] with the panel's port.
bool loopbackHost(std::string_view host, uint16_t port);

// Whether a browser marks the request as sent by a page of another site
// (its Origin is not the panel, or Sec-Fetch-Site says cross-site or
// same-site).
bool fromOtherSite(const Request& req);

// Whether the request is a top-level GET navigation (a link or redirect
// followed in a tab), which is how the portal returns to "/auth/token".
bool topLevelNavigation(const Request& req);

// Whether the request shows it was sent by the panel's own page or by
// another copy of the launcher: an Origin that is the panel, Sec-Fetch-Site
// "same-origin" or "none" (typed by the player), or the CallerHeader. Only
// meaningful together with !fromOtherSite.
bool fromPanel(const Request& req);

// Routes that act rather than read: POST only, and only fromPanel.
bool actionRoute(std::string_view path);

}  // namespace tarn::ui
