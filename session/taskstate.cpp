#include "session/taskstate.h"
