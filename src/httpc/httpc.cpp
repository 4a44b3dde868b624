#include "httpc/httpc.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/quote.h"
#include "base/ascii.h"
#include "httpc/proxy.h"

namespace tarn::httpc {
namespace {

// Built against Debian's libcurl (no HTTP-only libcurl from
// scripts/linux-deps), curl links libssh2 for scp and sftp, which we never
// allow (only http and https), and curl_global_init starts libssh2, whose
// start brings up OpenSSL's libcrypto: 1.5 MiB more resident for nothing.
// Told first that it needs no crypto, libssh2 counts curl's start as a second
// one and skips it. Where curl has no libssh2 the symbol is simply not there.
void skipUnusedSshCrypto() {
#ifndef _WIN32
  constexpr int kNoCrypto = 0x0001;  // LIBSSH2_INIT_NO_CRYPTO
  if (void* init = dlsym(RTLD_DEFAULT, "libssh2_init")) reinterpret_cast<int (*)(int)>(init)(kNoCrypto);
#endif
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    skipUnusedSshCrypto();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct Transfer {
  CURL* easy = nullptr;
  const std::function<bool(std::string_view, int64_t)>* stream = nullptr;
  std::size_t maxBody = 0;
  bool cut = false;  // the body reached maxBody and the rest was refused on purpose
  std::string body;
  std::string statusLine;  // of the last response; redirects each send their own
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->stream != nullptr) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK)
      announced = -1;
    if ((*t->stream)(std::string_view(data, len), static_cast<int64_t>(announced))) return len;
    t->cut = true;
    return len == 0 ? 1 : 0;
  }
  size_t room = t->maxBody - t->body.size();
  if (len < room) {
    t->body.append(data, len);
    return len;
  }
  // Enough: keep what fits and end the transfer here instead of reading a
  // body we would throw away. Any count other than len makes curl stop.
  t->body.append(data, room);
  t->cut = true;
  return len == 0 ? 1 : 0;
}

// Called by curl at least about once a second, also while nothing moves.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) t->statusLine.assign(line);
  return size * n;
}

std::string_view standardPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// "HTTP/1.1 503 Service Unavailable\r\n" gives "503 Service Unavailable"; a
// status line without a reason (HTTP/2 never has one) gets the usual phrase.
std::string statusText(std::string_view line, int code) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::string_view reason;
  if (auto sp = line.find(' '); sp != std::string_view::npos) {
    std::string_view rest = line.substr(sp + 1);
    if (rest.size() > 3 && rest[3] == ' ') reason = rest.substr(4);
  }
  while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
  while (!reason.empty() && reason.back() == ' ') reason.remove_suffix(1);
  if (reason.empty()) reason = standardPhrase(code);
  if (reason.empty()) return std::to_string(code);
  return fmt::format("{} {}", code, reason);
}

// Loopback addresses never go through the user's proxy: the development
// portal and other local services must stay reachable when a proxy is set.
std::string noProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// A line break in a header would let a value (a token read from a file)
// smuggle further headers into the request; such requests are refused.
bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 0x7F || c == ':') return false;
  }
  return true;
}

bool validValue(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Whether url names the https scheme (in any letter case, as curl reads it).
bool startsSecure(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.size() >= scheme.size() && iequalsAscii(url.substr(0, scheme.size()), scheme);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<Response> get(const Request& req) {
  globalInit();
  auto failed = [&](std::string_view why, ErrKind kind = ErrKind::generic) {
    return fail(fmt::format("Get \"{}\": {}", req.url, why), kind);
  };

  if (req.stop.stop_requested()) return failed("canceled", ErrKind::canceled);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return failed("cannot create a curl handle");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    if (!validName(name)) return failed(fmt::format("invalid header field name {}", quote(name)));
    if (!validValue(value)) {
      return failed(fmt::format("invalid header field value for {}", quote(name)));
    }
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return failed("out of memory");
    headers.release();
    headers.reset(next);
  }

  Transfer t;
  t.easy = c;
  if (req.onBody) t.stream = &req.onBody;
  t.maxBody = req.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  long timeoutMs = req.timeout.count() > 0 ? static_cast<long>(req.timeout.count()) : 0;
  std::string noProxy = noProxyList();

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  if (req.post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // A fetch that starts on https stays there: a redirect to plain http
  // would hand the unsigned feeds to anyone on the path. A plain http start
  // (the local development portal) may go either way.
  const bool secure = startsSecure(req.url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  // No SIGALRM-based DNS time limits: signals and threads do not mix.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  // The system's proxy settings where the environment names none ("":
  // direct, which also keeps curl from the environment's).
  const std::optional<std::string> proxy = proxyFor(req.url);
  if (proxy) curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req.stop);
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
    std::string_view why = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return failed("canceled", ErrKind::canceled);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && secure) {
      return failed(fmt::format("redirect from https refused: {}", why));
    }
    return failed(why, rc == CURLE_OPERATION_TIMEDOUT ? ErrKind::deadline : ErrKind::generic);
  }

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  Response resp;
  resp.status = static_cast<int>(code);
  resp.statusText = statusText(t.statusLine, resp.status);
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace tarn::httpc
