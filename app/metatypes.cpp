#include "app/metatypes.h"

#include "session/productdownloadsession.h"
#include "transfer/downloadstreamtypes.h"

void registerMetaTypes()
{
    qRegisterMetaType<StreamState>("StreamState");
    qRegisterMetaType<StreamError>("StreamError");
    qRegisterMetaType<ProductDownloadSession::Phase>("ProductDownloadSession::Phase");
}
