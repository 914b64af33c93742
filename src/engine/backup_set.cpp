#include "engine/backup_set.h"
