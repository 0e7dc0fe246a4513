#include "store/store_thing.h"
