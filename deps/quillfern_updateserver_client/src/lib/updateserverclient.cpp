/*
 * Builds the version server URL and turns a serialized Versions reply into a VersionsResult. It
 * parses into a local message first, so out changes only on success.
 */
#include "updateserverclient.h"

#include "UpdateMessage.pb.h"

namespace com::quillfern::update {

namespace {
const std::string& address()
{
    // Built once, on first use, from the configured host.
    static const std::string url = std::string("http://") + UPDATE_VERSION_SERVER_HOST + "/qf3-client-2";
    return url;
}
}  // namespace

std::string versionServerUrl()
{
    return address();
}

const std::string& emptyVersionString()
{
    static const std::string empty;
    return empty;
}

int parseVersionsReply(const char* data, int size, VersionsResult* out)
{
    if (!data)
        return PARSE_NO_DATA;
    // A negative size is rejected before it reaches ParseFromArray.
    if (size < 0)
        return PARSE_INVALID;
    Versions message;
    if (!message.ParseFromArray(data, size))
        return PARSE_INVALID;
    fillVersionsResult(out, message);
    return PARSE_OK;
}

void fillVersionsResult(VersionsResult* out, const Versions& message)
{
    out->licenseAgreementId = message.licenseagreementid();
    for (const Channel& channel : message.channels()) {
        out->channelNames.push_back(channel.name());
        // emplace leaves an existing key alone, so the first channel with a given name wins.
        out->channelVersions.emplace(channel.name(),
                                     std::make_pair(channel.version_number(), channel.version_string()));
    }
}

}  // namespace com::quillfern::update
