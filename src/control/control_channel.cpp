#include "control/control_channel.h"
