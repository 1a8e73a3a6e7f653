#include "platform/duration.h"
