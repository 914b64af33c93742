#include "jobs/activity_log.h"
