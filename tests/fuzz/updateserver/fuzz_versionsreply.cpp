// Feeds arbitrary bytes to the version-reply parser and checks what a caller relies on.
#include "updateserverclient.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <set>

using namespace com::quillfern::update;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A missing required field is logged by the runtime on every such input.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    VersionsResult result;
    const int status = parseVersionsReply(reinterpret_cast<const char*>(data), int(size), &result);
    if (status != 0 && status != 2)
        std::abort();
    if (status == 2 && (!result.channelNames.empty() || !result.channelVersions.empty()))
        std::abort();
    // Every listed name has exactly one entry, and nothing else is in the map.
    const std::set<std::string> names(result.channelNames.begin(), result.channelNames.end());
    if (names.size() != result.channelVersions.size())
        std::abort();
    for (const std::string& name : names) {
        if (result.channelVersions.find(name) == result.channelVersions.end())
            std::abort();
    }
    return 0;
}
