#include "quic/token_store.h"

namespace tarn::quic {

std::list<TokenStore::Origin>::iterator TokenStore::find(const std::string& origin) {
  for (auto it = origins_.begin(); it != origins_.end(); ++it)
    if (it->name == origin) return it;
  return origins_.end();
}

void TokenStore::put(const std::string& origin, std::vector<uint8_t> token) {
  if (maxOrigins_ == 0 || perOrigin_ == 0) return;
  std::lock_guard lk(mu_);
  auto it = find(origin);
  if (it == origins_.end()) {
    if (origins_.size() >= maxOrigins_) origins_.pop_back();
    origins_.push_front(Origin{origin, {}});
  } else {
    origins_.splice(origins_.begin(), origins_, it);
  }
  auto& toks = origins_.front().tokens;
  toks.push_front(std::move(token));
  while (toks.size() > perOrigin_) toks.pop_back();
}

std::optional<std::vector<uint8_t>> TokenStore::pop(const std::string& origin) {
  std::lock_guard lk(mu_);
  auto it = find(origin);
  if (it == origins_.end()) return std::nullopt;
  auto tok = std::move(it->tokens.front());
  it->tokens.pop_front();
  if (it->tokens.empty()) {
    origins_.erase(it);
  } else {
    origins_.splice(origins_.begin(), origins_, it);
  }
  return tok;
}

}  // namespace tarn::quic
