/*
 * Runs the desktop host and exits with status 0 once it returns.
 */
#include "host/desktop_host.h"

int main() {
  desktop_host::run();
  return 0;
}
