#include "control/cli_protocol.h"
