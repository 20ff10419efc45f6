#include "native/service/service_configuration.h"
