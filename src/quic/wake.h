// The transport's clock and when a connection wakes for ngtcp2's next
// deadline. Both ends of our QUIC connections (the launcher's client and the
// development front) arm their timers by the same rule.
#pragma once
#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstdint>

namespace tarn::quic {

// ngtcp2's time stamps: nanoseconds of the steady clock.
inline ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// How late a wake-up may be while nothing waits to be sent.
inline constexpr ngtcp2_tstamp kTimerSlack = NGTCP2_MILLISECONDS;

// When to wake for expiry (ngtcp2_conn_get_expiry) given the wake-up already
// armed (UINT64_MAX: none); UINT64_MAX when nothing needs arming.
//
// After almost every packet ngtcp2 asks to be woken within microseconds for
// its pacing, which only matters while something waits to be sent.
// Otherwise a wake-up a little late costs nothing: the earliest real timer
// left (loss detection on a very short path) is then a millisecond late at
// worst. And moving the system's timer costs a system call (a costly one on
// virtual machines): a wake-up armed for an earlier time stays, finds
// nothing due and arms again.
inline ngtcp2_tstamp nextWake(ngtcp2_tstamp expiry, ngtcp2_tstamp now, bool waitingToSend,
                              ngtcp2_tstamp armed) {
  if (expiry == UINT64_MAX) return UINT64_MAX;
  if (!waitingToSend && expiry < now + kTimerSlack) expiry = now + kTimerSlack;
  return expiry < armed ? expiry : UINT64_MAX;
}

}  // namespace tarn::quic
