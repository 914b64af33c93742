#include "jobs/settings.h"
