#include "transfer/filemd5.h"
