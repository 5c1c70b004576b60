#include "transfer/directorycleanup.h"
