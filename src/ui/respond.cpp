#include "ui/respond.h"

namespace tarn::ui {

Response textError(int status, std::string_view msg) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(msg) + "\n";
  return r;
}

Response textOK(std::string_view body) {
  Response r;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::string(body);
  return r;
}

Response jsonOK(std::string doc) {
  Response r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(doc);
  r.body += '\n';
  return r;
}

Response empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response htmlOK(std::string page) {
  Response r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = std::move(page);
  return r;
}

}  // namespace tarn::ui
