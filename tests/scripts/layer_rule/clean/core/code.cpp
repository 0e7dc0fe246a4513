#include "core/code.h"
