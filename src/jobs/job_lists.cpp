#include "jobs/job_lists.h"
