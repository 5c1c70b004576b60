#include "app/metatypes.h"

#include "session/productdownloadsession.h"
#include "session/updaterun.h"
#include "transfer/downloadstreamtypes.h"

void registerMetaTypes()
{
    qRegisterMetaType<StreamState>("StreamState");
    qRegisterMetaType<StreamError>("StreamError");
    qRegisterMetaType<ProductDownloadSession::Phase>("ProductDownloadSession::Phase");
    qRegisterMetaType<UpdateRun::Phase>("UpdateRun::Phase");
}
