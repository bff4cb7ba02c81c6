#pragma once
// Records every message the engine logs while it lives: level, channel, id and text.

#include "log.h"

#include <string>
#include <vector>

class LogCapture : public fernlog::LogBase
{
public:
    struct Entry
    {
        std::string message;
        fernlog::LogLevel level;
        std::string channel;
        uint64_t id;
    };

    void flush() override { }
    void control(uint64_t, uint64_t) override { }
    void write(const std::string& message, fernlog::LogLevel level, const std::string& channel, uint64_t id,
               const std::string&, const std::string&) override
    {
        entries.push_back({message, level, channel, id});
    }

    // Every message in order, as logged.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const Entry& e : entries)
            out.push_back(e.message);
        return out;
    }

    // Messages logged at level the way the engine logs: empty channel, id 0.
    size_t count(fernlog::LogLevel level, const std::string& message) const
    {
        size_t n = 0;
        for (const Entry& e : entries)
            n += e.level == level && isEngines(e) && e.message == message;
        return n;
    }

    // One text per message: an engine failure (ERROR, empty channel, id 0) as it was logged,
    // anything else marked, so that a comparison with failure texts alone catches it.
    std::vector<std::string> rendered() const
    {
        std::vector<std::string> out;
        for (const Entry& e : entries) {
            if (e.level == fernlog::ERROR && isEngines(e))
                out.push_back(e.message);
            else
                out.push_back("unexpected level/channel/id (" + fernlog::logLevelName(e.level) + "/" + e.channel + "/" +
                              std::to_string(e.id) + "): " + e.message);
        }
        return out;
    }

    // rendered(), joined by " | ".
    std::string joined() const
    {
        std::string all;
        for (const std::string& line : rendered())
            all += (all.empty() ? "" : " | ") + line;
        return all;
    }

    std::vector<Entry> entries;

private:
    static bool isEngines(const Entry& e) { return e.channel.empty() && e.id == 0; }
};
