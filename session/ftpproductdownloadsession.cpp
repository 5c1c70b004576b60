#include "session/ftpproductdownloadsession.h"
