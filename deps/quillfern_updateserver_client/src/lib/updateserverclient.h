#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace com::quillfern::update {

class Versions;

// A version reply in plain types.
struct VersionsResult
{
    int32_t licenseAgreementId = 0;
    // One name per channel of the reply, in the reply's order, repeated names included.
    std::vector<std::string> channelNames;
    // Channel name -> (version number, version string); for a repeated name the first wins.
    std::map<std::string, std::pair<int32_t, std::string>> channelVersions;
};

// The version server's address: plain HTTP, the configured host, path "/qf3-client-2".
std::string versionServerUrl();

// An empty version string for a name that has no entry in channelVersions.
const std::string& emptyVersionString();

enum ParseVersionsStatus { PARSE_OK = 0, PARSE_NO_DATA = 1, PARSE_INVALID = 2 };

// Parses one serialized Versions message. 0: out filled; 1: data is null; 2: the bytes are not
// one complete Versions message (truncated, trailing junk, a wrong wire type, a missing
// required field anywhere). On 1 and 2 out is left as it was.
int parseVersionsReply(const char* data, int size, VersionsResult* out);

// Appends the content of a parsed message to out.
void fillVersionsResult(VersionsResult* out, const Versions& message);

}  // namespace com::quillfern::update
