#include "jobs/job_table.h"
