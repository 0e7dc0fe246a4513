#include "core/code.h"
#include "device/device.h"
#include "corvsec.h"
