// Writes seed replies made with the generated message classes into the directory argv[1].
#include "UpdateMessage.pb.h"

#include <fstream>
#include <string>

using namespace com::quillfern::update;

namespace {
void add(Versions& v, const std::string& name, int32_t number, const std::string& text)
{
    // Sets all three of Channel's fields, so each channel is complete unless one is cleared later.
    Channel* c = v.add_channels();
    c->set_name(name);
    c->set_version_number(number);
    c->set_version_string(text);
}

void write(const std::string& dir, const std::string& name, const Versions& v)
{
    // Unlike SerializeAsString, SerializePartialAsString does not require every required field to
    // be set, so the incomplete reply can still be written.
    std::ofstream(dir + "/" + name, std::ios::binary) << v.SerializePartialAsString();
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];

    Versions empty;
    empty.set_licenseagreementid(1);
    write(dir, "no_channels", empty);

    // Copies keep the licence id, so the replies differ only in their channels.
    Versions three = empty;
    add(three, "stable", 1021, "1.0.21");
    add(three, "beta", 1030, "1.0.30 beta");
    add(three, "alpha", -1, "nightly");
    write(dir, "three_channels", three);

    Versions duplicate = empty;
    add(duplicate, "beta", 5, "5");
    // The same name twice; the parser tests expect the first of them to be kept.
    add(duplicate, "beta", 6, "6");
    write(dir, "duplicate", duplicate);

    Versions incomplete = three;
    // Clears a required field of the second channel, so the written reply lacks it.
    incomplete.mutable_channels(1)->clear_version_string();
    write(dir, "incomplete", incomplete);
    return 0;
}
