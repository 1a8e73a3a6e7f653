#include <gtest/gtest.h>

#include "tunnelclient/client.h"
