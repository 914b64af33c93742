#include "app/task_message.h"
