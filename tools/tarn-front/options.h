// Command-line options of the development front.
#pragma once
#include "base/common.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarn::front {

enum class TCPMode { echo, close, silent, reset };

// Misbehaviour on the control stream after the auth answer, in this order.
struct AfterAuth {
  bool badCount = false;         // a count frame whose payload is not a number
  bool shortBulk = false;        // a data frame too short to carry a flow and port
  bool garbageDatagram = false;  // a datagram of another frame version
  bool emptyPacket = false;      // a UDP datagram of no bytes
  bool badVersion = false;       // a control header of another version
  bool reset = false;            // the control stream reset
};

struct Options {
  std::string listen = "127.0.0.1:0";
  int knockPort = 0;  // 0: ephemeral, -1: no knock listener
  std::vector<std::string> alpn = {"tarn-relay/6", "tarn-relay/5"};
  uint64_t maxDatagram = 65535;
  int authDelayMs = 0;
  bool noAuthAnswer = false;
  bool refuseAuth = false;
  int closeAfterMs = 0;    // 0: never
  int echoAlsoToPort = 0;  // 0: off; else each echo goes a second time to this local port
  int fragmentFlood = 0;   // fragments of never-completed messages sent after the first echo
  bool players = false;
  int64_t playerCount = 0;
  int dropPercent = 0;
  int reorderPercent = 0;
  bool handshakeClose = false;
  AfterAuth afterAuth;
  std::string record;
  TCPMode tcpMode = TCPMode::echo;
  std::string certFile;
  std::string keyFile;
  std::string pinFile;
  bool help = false;
};

// Reads GNU-style long options ("--name value" or "--name=value").
Result<Options> parseOptions(const std::vector<std::string>& args);

extern const char* const helpText;

}  // namespace tarn::front
