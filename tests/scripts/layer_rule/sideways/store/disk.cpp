#include "token/token_thing.h"
