#include "engine/retention.h"
