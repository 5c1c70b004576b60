#include "session/taskspecification.h"
