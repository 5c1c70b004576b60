#include "app/metatypes.h"

#include "session/ftpproductdownloadsessionstate.h"
#include "transfer/downloadstreamtypes.h"

void registerMetaTypes()
{
    qRegisterMetaType<DownloadStream_State>("DownloadStream_State");
    qRegisterMetaType<DownloadStream_Error>("DownloadStream_Error");
    qRegisterMetaType<FTPProductDownloadSession_State>("FTPProductDownloadSession_State");
}
