// tarn-doc's commands, each given the arguments after its name. Each
// returns the exit status: 0 done, 1 refused or failed (with a reason on
// standard error and nothing on standard output), 2 bad usage.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::doc {

// Checks a document or token the way the launcher reads it.
int check(const std::vector<std::string>& args);
// Makes a new key: DIR NAME.
int keygen(const std::vector<std::string>& args);
// Signs a document: -kind KIND -key SEEDFILE FILE|-.
int sign(const std::vector<std::string>& args);
// Mints a relay token: -key SEEDFILE -sid SID -ttl SECONDS.
int mint(const std::vector<std::string>& args);

// The complaint and the usage text on standard error; answers 2.
int usageError(std::string_view why);
// The usage text on standard output; answers 0.
int usage();
// A refusal on standard error; answers 1.
int refuse(std::string_view why);

// FILE's bytes, or standard input's for "-"; nothing when unreadable.
std::optional<std::string> readInput(const std::string& file);

}  // namespace tarn::doc
