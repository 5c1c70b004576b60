#include "session/directoryupdate.h"
