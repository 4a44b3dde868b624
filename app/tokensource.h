// The relay token as the rest of the launcher sees it: one source shared by
// the tunnel, the discovery fetch and the access fetch, the hook that forgets
// a stored sign-in the portal has rejected, and the hook that puts the token
// on an outgoing request.
#pragma once
#include <functional>
#include <string>

#include "httpc/httpc.h"

namespace tarn::app {

using TokenSource = std::function<std::string()>;

// text is the token from -token or "TARN_TOKEN" (used exactly, never
// trimmed); when it is empty, the file at tokenFile is read anew on every
// call so that a sign-in through the control panel is used by the next
// connection without a restart. Nothing for a missing or unreadable file, or
// when both are empty.
TokenSource newTokenSource(std::string text, std::string tokenFile);

// Called with a token the portal answered 401 for. A stored token (no text
// given) that the file still holds is deleted with its ".name" companion and
// the player is told to sign in again; a file that holds another token by now
// (signed in again meanwhile) is left alone.
std::function<void(const std::string& rejected)> newRejectionHook(std::string text, std::string tokenFile);

// Sets "Authorization: Bearer <token>" when the source has a token.
std::function<void(httpc::Request&)> newRequestHook(TokenSource src);

}  // namespace tarn::app
