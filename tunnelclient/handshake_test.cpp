#include "tunnelclient/handshake.h"

#include <gtest/gtest.h>
