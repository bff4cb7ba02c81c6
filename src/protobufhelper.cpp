#include "protobufhelper.h"

#include <google/protobuf/stubs/common.h>

void initProtobuf()
{
    // The version pair is that of the headers at hand: the runtime refuses headers older than the
    // ones it was made for, so a fixed older number would stop every start.
    google::protobuf::internal::VerifyVersion(GOOGLE_PROTOBUF_VERSION, GOOGLE_PROTOBUF_MIN_LIBRARY_VERSION, __FILE__);
}

void shutdownProtobuf()
{
    google::protobuf::ShutdownProtobufLibrary();
}
