#include "native/discovery/discovery.h"
