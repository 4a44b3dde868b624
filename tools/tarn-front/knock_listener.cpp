#include "knock_listener.h"

#include <charconv>

#include "netaddr.h"

namespace tarn::front {

Result<Knock> parseKnock(std::string_view b) {
  constexpr std::string_view magic = "TARNK1 ";
  if (b.substr(0, magic.size()) != magic) return fail("tarn-front: knock without TARNK1");
  b.remove_prefix(magic.size());
  size_t sp = b.rfind(' ');
  if (sp == std::string_view::npos) return fail("tarn-front: knock without time");
  if (sp == 0) return fail("tarn-front: knock without token");
  Knock k;
  k.token = std::string(b.substr(0, sp));
  std::string_view t = b.substr(sp + 1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), k.unix);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    return fail("tarn-front: knock with a bad time");
  }
  return k;
}

Status KnockListener::open(const boost::asio::ip::udp::endpoint& at) {
  boost::system::error_code ec;
  sock.open(at.protocol(), ec);
  if (!ec) sock.bind(at, ec);
  if (ec) return fail("tarn-front: knock listener on " + endpointText(at) + ": " + ec.message());
  receive();
  return {};
}

void KnockListener::close() {
  boost::system::error_code ec;
  sock.close(ec);
}

void KnockListener::receive() {
  sock.async_receive_from(boost::asio::buffer(buf), from, [this](boost::system::error_code ec, size_t n) {
    if (ec == boost::asio::error::operation_aborted || !sock.is_open()) {
      return;
    }
    if (!ec) {
      std::string_view text(reinterpret_cast<const char*>(buf.data()), n);
      nlohmann::json j{{"from", endpointText(from)}, {"length", n}};
      if (auto k = parseKnock(text)) {
        j["token"] = k->token;
        j["time"] = k->unix;
        j["valid"] = true;
      } else {
        j["valid"] = false;
        j["error"] = k.error().text;
      }
      rec.write("knock", std::move(j));
    }
    receive();
  });
}

}  // namespace tarn::front
