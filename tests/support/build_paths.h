// Where this build keeps the programs and files that tests and benchmarks
// start and read. The paths live in one source file that CMake writes into
// the build folder, so every other test source is the same text in every
// checkout and a compiler cache can serve it to a fresh clone.
#pragma once

namespace tarn::build {

const char* sourceDir();   // the checkout
const char* binaryDir();   // this build's folder
const char* vectorsDir();  // tests/vectors
// The programs of this build; "" where this build has no such program (the
// Windows build has no development front).
const char* launcherExe();
const char* frontExe();
const char* portalExe();
const char* docExe();
const char* standInExe();  // the update tests' stand-in release
// The quic-go relay front and client of bench/peer, built where Go is found:
// these paths are where they would be.
const char* peerFrontExe();
const char* peerClientExe();

}  // namespace tarn::build
