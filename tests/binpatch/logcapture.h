#pragma once

#include "log.h"

#include <string>
#include <vector>

// Collects the engine's log messages while it lives.
class LogCapture : public fernlog::LogBase
{
public:
    std::vector<std::string> messages;

    void flush() override { }
    void control(uint64_t, uint64_t) override { }
    void write(const std::string& message, fernlog::LogLevel level, const std::string& channel, uint64_t id,
               const std::string&, const std::string&) override
    {
        if (level == fernlog::ERROR && channel.empty() && id == 0)
            messages.push_back(message);
        else
            messages.push_back("unexpected level/channel/id: " + message);
    }
    std::string joined() const
    {
        std::string all;
        for (const auto& m : messages)
            all += (all.empty() ? "" : " | ") + m;
        return all;
    }
};
