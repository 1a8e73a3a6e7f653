#include "tunnelclient/forward.h"

#include <gtest/gtest.h>
