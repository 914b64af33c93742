#include "jobs/secret_box.h"
