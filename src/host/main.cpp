#include "host/lib.h"

int main() {
  lib::run();
  return 0;
}
