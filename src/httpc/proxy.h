// Which proxy a fetch goes through. libcurl reads the proxy environment
// variables but not the proxy a Windows user set in the system's settings;
// those are read here (through the platform layer) and applied to every
// fetch of this library. The environment variables still win when set, and
// loopback addresses never go through a proxy.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::httpc {

// --- Rules (pure) --------------------------------------------------------

// The scheme, host (without IPv6 brackets) and port of an absolute URL;
// the port is the scheme's default when none is written.
struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;
};
std::optional<Target> parseTarget(std::string_view url);

// localhost, 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// Whether a Windows bypass list ("*.corp.example; 10.*; <local>") names t:
// entries separated by semicolons, commas or blanks, "*" matching any run of
// characters, an entry's optional "scheme://" and ":port" having to match
// too, and "<local>" matching every host name without a dot.
bool bypassed(const Target& t, std::string_view bypassList);

// The proxy a Windows proxy list names for a scheme, as curl's proxy URL:
// "host:port" serves every scheme; "http=host:port;https=host:port;
// socks=host:port" one each, a SOCKS proxy serving a scheme without its own
// entry. A proxy without a port is on port 80. Empty when the list names
// none for the scheme.
std::string proxyForScheme(std::string_view list, std::string_view scheme);

// Whether a proxy environment variable that curl reads is set (not empty).
bool environmentNamesProxy();

// --- The choice for one fetch --------------------------------------------

// What a fetch of url does: nothing when the choice is left to curl (no
// system settings, or the environment names a proxy), "" for a direct
// connection, else the proxy's URL for curl. An auto-config script's answer
// is found on a task of its own and kept for a while per scheme, host and
// port; a fetch waits for a new answer at most `wait` and goes direct when
// none has come by then (the answer still comes for the next fetch).
std::optional<std::string> proxyFor(std::string_view url,
                                    std::chrono::milliseconds wait = std::chrono::seconds(3));

// A line for the log when the user's settings name a proxy or a script (the
// relay's UDP legs cannot use one); empty otherwise.
std::string configuredProxyNote();

}  // namespace tarn::httpc
