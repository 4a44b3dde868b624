// Stands in for a newly downloaded launcher in the self-update tests: it
// writes its arguments and working directory, one per line, to the file
// named by TARN_STAND_IN_RECORD, and ends.
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("TARN_STAND_IN_RECORD");
  if (record == nullptr || *record == '\0') return 2;
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  std::string out = std::string("cwd ") + cwd + "\n";
  for (int i = 0; i < argc; ++i) out += std::string("arg ") + argv[i] + "\n";
  // Written under another name and renamed, so the test never reads half.
  std::string tmp = std::string(record) + ".part";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << out;
  }
  std::rename(tmp.c_str(), record);
  return 0;
}
