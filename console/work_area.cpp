#include "work_area.h"

// Static storage: every member without an initializer starts at zero.
work_area work;
