// Where the tunnel gets the front it connects to. Sources are called from the
// tunnel's run task only and may block: the discovery source may fetch its
// document inside these calls.
#pragma once
#include <string>
#include <utility>

namespace tarn::tunnel {

struct FrontSource {
  virtual ~FrontSource() = default;
  // The address of the front to use now, "host:port" (an IPv6 host in
  // brackets); empty when none is known.
  virtual std::string Current() = 0;
  // Moves on to the next front; called after every failed leg.
  virtual void Rotate() = 0;
};

// The optional second face of a front source: a source that also offers it
// is asked through it instead of Current.
struct PinSource {
  virtual ~PinSource() = default;
  // The current front and the SPKI pin its certificate must carry; the pin
  // is empty when the source has none for that front.
  virtual std::pair<std::string, std::string> CurrentWithPin() = 0;
};

}  // namespace tarn::tunnel
