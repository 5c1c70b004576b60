/*
 * Deletes the slot's stream here, where its class is fully declared.
 */
#include "download/streamslot.h"

#include "transfer/singlefiledownloadstream.h"

StreamSlot::~StreamSlot()
{
    delete stream;
}
