// The reminder component and its tools against the service double.
#include "native/notifications/notification_runtime.h"

#include <gtest/gtest.h>
