/*
 * Checks parseVersionsReply against a table of serialized Versions replies, built with the
 * generated classes, by hand through hex() and versions(), or from both. Each row expects status 0
 * for a parsed reply or 2 for bytes that must be refused, and a further test expects 1 for null
 * data. A refused reply must leave the result as it was. Further tests pin how fillVersionsResult
 * merges into a result that already holds data, the server address, and the schema itself: field
 * numbers, labels and types, and that proto2 required fields decide IsInitialized.
 */
#include "updateserverclient.h"

#include "UpdateMessage.pb.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace com::quillfern::update;

namespace {
// Turns hex text into raw bytes two digits at a time and skips spaces, so "0A 04" and "0A04" both
// give the bytes 0x0A, 0x04; a single digit left over at the end is dropped.
std::string hex(const std::string& text)
{
    std::string out;
    std::string digits;
    for (char c : text) {
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2) {
            out += char(std::stoi(digits, nullptr, 16));
            digits.clear();
        }
    }
    return out;
}

// A complete Channel serialized with SerializeAsString, which versions() then embeds as one entry.
std::string channel(const std::string& name, int32_t number, const std::string& text)
{
    Channel c;
    c.set_name(name);
    c.set_version_number(number);
    c.set_version_string(text);
    return c.SerializeAsString();
}

// Serialized Versions built field by field, so that incomplete and odd messages can be made.
std::string versions(int32_t id, const std::vector<std::string>& channels)
{
    std::string out;
    Versions v;
    v.set_licenseagreementid(id);
    out = v.SerializeAsString();
    // Each channel is appended raw after the id as a tag byte, a one-byte length and its bytes, so
    // a channel can lack fields or carry unknown ones; protobuf lengths are varints, so one byte
    // is right only while a channel is under 128 bytes.
    for (const std::string& c : channels) {
        out += char(0x12);
        out += char(c.size());  // small channels only
        out += c;
    }
    return out;
}

// One row of the table: the reply bytes, the expected status and, for status 0 only, the licence
// id, the names in reply order with duplicates kept, and the map from name to number and string.
struct ReplyCase
{
    const char* name;
    std::string bytes;
    int status;
    int32_t licenseId;
    std::vector<std::string> names;
    std::map<std::string, std::pair<int32_t, std::string>> versions;
};

// The duplicate row expects every name listed in order but the map to keep the first value of a
// repeated name, so beta stays at 10, "1.0" and not 11, "1.1".
std::vector<ReplyCase> replyCases()
{
    std::string noText = hex("0A 04 62 65 74 61 10 07");  // name "beta", version 7, no string
    return {
        {"example",
         hex("08 01 12 0F 0A 06 73 74 61 62 6C 65 10 05 1A 03 33 2E 31"),
         0,
         1,
         {"stable"},
         {{"stable", {5, "3.1"}}}},
        {"empty", "", 2, 0, {}, {}},
        {"id only", versions(77, {}), 0, 77, {}, {}},
        {"missing id", hex("12 0F 0A 06 73 74 61 62 6C 65 10 05 1A 03 33 2E 31"), 2, 0, {}, {}},
        {"channel missing version string", versions(1, {channel("stable", 5, "a"), noText}), 2, 0, {}, {}},
        {"channel missing name", versions(1, {hex("10 05 1A 01 61")}), 2, 0, {}, {}},
        {"duplicate names keep first",
         versions(3, {channel("beta", 10, "1.0"), channel("stable", 9, "0.9"), channel("beta", 11, "1.1")}),
         0,
         3,
         {"beta", "stable", "beta"},
         {{"beta", {10, "1.0"}}, {"stable", {9, "0.9"}}}},
        {"negative number", versions(-2, {channel("alpha", -1, "dev")}), 0, -2, {"alpha"}, {{"alpha", {-1, "dev"}}}},
        {"unknown fields skipped",
         versions(4, {channel("stable", 1, "x") + hex("20 2A")}) + hex("1A 02 68 69"),
         0,
         4,
         {"stable"},
         {{"stable", {1, "x"}}}},
        {"trailing junk", versions(1, {}) + hex("FF"), 2, 0, {}, {}},
        {"trailing tag without value", versions(1, {}) + hex("08"), 2, 0, {}, {}},
        {"truncated channel", versions(1, {channel("stable", 1, "x")}).substr(0, 8), 2, 0, {}, {}},
        {"wrong wire type", hex("0A 01 31"), 2, 0, {}, {}},
        {"end-group tag", versions(1, {}) + hex("0C"), 2, 0, {}, {}},
        {"utf8 name",
         versions(1,
                  {channel("st\xC3\xA4"
                           "ble",
                           2, "\xE2\x82\xAC")}),
         0,
         1,
         {"st\xC3\xA4"
          "ble"},
         {{"st\xC3\xA4"
           "ble",
           {2, "\xE2\x82\xAC"}}}},
    };
}
}  // namespace

TEST(VersionsReply, TableOfReplies)
{
    for (const ReplyCase& c : replyCases()) {
        SCOPED_TRACE(c.name);
        VersionsResult result;
        // An id that no row of the table expects, so the failure branch can tell whether the
        // parser wrote to the result.
        result.licenseAgreementId = -12345;
        ASSERT_EQ(parseVersionsReply(c.bytes.data(), int(c.bytes.size()), &result), c.status);
        // On a refusal the id must still be the sentinel and both containers must still be empty,
        // as they were before the call.
        if (c.status != 0) {
            // Left as it was.
            EXPECT_EQ(result.licenseAgreementId, -12345);
            EXPECT_TRUE(result.channelNames.empty());
            EXPECT_TRUE(result.channelVersions.empty());
            continue;
        }
        EXPECT_EQ(result.licenseAgreementId, c.licenseId);
        EXPECT_EQ(result.channelNames, c.names);
        EXPECT_EQ(result.channelVersions, c.versions);
    }
}

TEST(VersionsReply, NullDataIsNoData)
{
    VersionsResult result;
    // Null data gives status 1 whether the size is 0 or 10, and no names are filled.
    EXPECT_EQ(parseVersionsReply(nullptr, 0, &result), 1);
    EXPECT_EQ(parseVersionsReply(nullptr, 10, &result), 1);
    EXPECT_TRUE(result.channelNames.empty());
}

TEST(VersionsReply, NegativeSizeIsInvalid)
{
    const std::string bytes = versions(1, {});
    VersionsResult result;
    // A valid message passed with a size of -1 is still refused as invalid, status 2, not as
    // missing data.
    EXPECT_EQ(parseVersionsReply(bytes.data(), -1, &result), 2);
}

TEST(VersionsReply, FillAppendsToWhatIsThere)
{
    Versions message;
    message.set_licenseagreementid(9);
    Channel* c = message.add_channels();
    c->set_name("stable");
    c->set_version_number(4);
    c->set_version_string("4");
    VersionsResult result;
    // The result already holds a name and a stable entry: the filled names must follow the earlier
    // one, and the stable entry already in the map must stay at 1, "old", as a repeated name does
    // within one reply.
    result.channelNames.push_back("earlier");
    result.channelVersions["stable"] = {1, "old"};
    fillVersionsResult(&result, message);
    EXPECT_EQ(result.licenseAgreementId, 9);
    EXPECT_EQ(result.channelNames, (std::vector<std::string>{"earlier", "stable"}));
    EXPECT_EQ(result.channelVersions.at("stable"), (std::pair<int32_t, std::string>{1, "old"}));
}

TEST(VersionsReply, ServerAddress)
{
    EXPECT_EQ(versionServerUrl(), std::string("http://") + UPDATE_VERSION_SERVER_HOST_FOR_TESTS + "/qf3-client-2");
    EXPECT_TRUE(emptyVersionString().empty());
}

TEST(VersionsReply, SchemaDescriptor)
{
    const google::protobuf::FileDescriptor* file = Versions::descriptor()->file();
    EXPECT_EQ(file->name(), "UpdateMessage.proto");
    EXPECT_EQ(file->package(), "com.quillfern.update");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(file->enum_type_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    ASSERT_EQ(file->message_type_count(), 2);
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // Pins the serialized descriptor as a whole, so a schema change that the checks below do not
    // look at still fails here.
    EXPECT_EQ(proto.SerializeAsString().size(), 205u);

    using FD = google::protobuf::FieldDescriptor;
    struct FieldCase
    {
        const google::protobuf::Descriptor* message;
        const char* name;
        int number;
        FD::Label label;
        FD::Type type;
    };
    // Every field of both messages with its number, label and type; with the field counts checked
    // below, no other field can exist, and none of these may have a default value.
    const FieldCase fields[] = {
        {Channel::descriptor(), "name", 1, FD::LABEL_REQUIRED, FD::TYPE_STRING},
        {Channel::descriptor(), "version_number", 2, FD::LABEL_REQUIRED, FD::TYPE_INT32},
        {Channel::descriptor(), "version_string", 3, FD::LABEL_REQUIRED, FD::TYPE_STRING},
        {Versions::descriptor(), "licenseAgreementId", 1, FD::LABEL_REQUIRED, FD::TYPE_INT32},
        {Versions::descriptor(), "channels", 2, FD::LABEL_REPEATED, FD::TYPE_MESSAGE},
    };
    EXPECT_EQ(Channel::descriptor()->full_name(), "com.quillfern.update.Channel");
    EXPECT_EQ(Versions::descriptor()->full_name(), "com.quillfern.update.Versions");
    EXPECT_EQ(Channel::descriptor()->field_count(), 3);
    EXPECT_EQ(Versions::descriptor()->field_count(), 2);
    for (const FieldCase& f : fields) {
        SCOPED_TRACE(f.name);
        const FD* field = f.message->FindFieldByName(f.name);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), f.number);
        EXPECT_EQ(field->label(), f.label);
        EXPECT_EQ(field->type(), f.type);
        EXPECT_FALSE(field->has_default_value());
    }
    EXPECT_EQ(Versions::descriptor()->FindFieldByName("channels")->message_type(), Channel::descriptor());
}

TEST(VersionsReply, IsInitializedNeedsEveryRequiredField)
{
    Versions v;
    EXPECT_FALSE(v.IsInitialized());
    v.set_licenseagreementid(1);
    EXPECT_TRUE(v.IsInitialized());
    Channel* c = v.add_channels();
    c->set_name("beta");
    c->set_version_number(2);
    // A channel without version_string is not initialized and neither is the message holding it,
    // matching the status 2 the table expects for such a channel.
    EXPECT_FALSE(c->IsInitialized());
    EXPECT_FALSE(v.IsInitialized());
    c->set_version_string("2");
    EXPECT_TRUE(v.IsInitialized());
}
