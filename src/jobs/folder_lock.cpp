#include "jobs/folder_lock.h"
