#include "corvsec.h"
