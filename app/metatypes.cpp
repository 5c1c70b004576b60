/*
 * Registers the enumerations with Qt's type system by name, so that queued signals can copy them
 * between threads; it has to run before the first such signal is sent.
 */
#include "app/metatypes.h"

#include "download/productdownloadsession.h"
#include "run/updaterun.h"
#include "transfer/downloadstreamtypes.h"

void registerMetaTypes()
{
    qRegisterMetaType<StreamState>("StreamState");
    qRegisterMetaType<StreamError>("StreamError");
    qRegisterMetaType<ProductDownloadSession::Phase>("ProductDownloadSession::Phase");
    qRegisterMetaType<UpdateRun::Phase>("UpdateRun::Phase");
}
