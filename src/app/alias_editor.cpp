#include "app/alias_editor.h"
