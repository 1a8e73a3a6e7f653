#include "platform/quote.h"
