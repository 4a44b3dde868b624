#include "base/log.h"

int main() {
  tarn::logf("launcher: TARN Launcher starting");
  return 0;
}
