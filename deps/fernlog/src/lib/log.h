#pragma once

// The patch engine's own log library. One call, writeLog, filters a message, formats one line
// and hands it to every registered sink (a LogBase). A CRITICAL message ends the process with
// status 1 once the sinks have seen it; the engine's assertions rely on that.

#include <cstdint>
#include <sstream>
#include <string>

namespace fernlog {

enum LogLevel : int32_t {
    CRITICAL = 0,
    ERROR = 1,
    WARNING = 2,
    DEBUG = 3,  // ranks above INFO on purpose: a threshold of 3 lets DEBUG through, not INFO
    INFO = 4,
    DEVELOP = 5,
    LogLevel_DEVEL = DEVELOP,
};

using LogCriticalCallback = void (*)(const std::string& message, const std::string& channel, uint64_t id,
                                     const std::string& timestamp, const std::string& formatted);

// A destination for log lines. Constructing one registers it (at the end of the sink list);
// destroying it unregisters it. Sinks are registered before logging starts: the list has no lock.
class LogBase
{
public:
    LogBase();
    virtual ~LogBase();
    LogBase(const LogBase&) = delete;
    LogBase& operator=(const LogBase&) = delete;

    virtual void flush() = 0;
    virtual void control(uint64_t first, uint64_t second) = 0;
    virtual void write(const std::string& message, LogLevel level, const std::string& channel, uint64_t id,
                       const std::string& timestamp, const std::string& formatted) = 0;
    virtual void notify(uint64_t argument);

private:
    friend class LogSinkList;
    LogBase* m_Prev = nullptr;
    LogBase* m_Next = nullptr;
};

// The registered sinks in registration order (an intrusive list; it owns none of them).
class LogSinkList
{
public:
    template <typename Fn>
    void forEach(Fn&& fn) const
    {
        for (LogBase* s = m_First; s; s = s->m_Next)
            fn(*s);
    }
    size_t count() const { return m_Count; }

    void append(LogBase* sink);
    void remove(LogBase* sink);

private:
    LogBase* m_First = nullptr;
    LogBase* m_Last = nullptr;
    size_t m_Count = 0;
};

// The process-wide list every LogBase joins.
LogSinkList& logSinks();

void writeLog(const std::string& message, LogLevel level, const std::string& channel, uint64_t id);

// Name of a level 0-5. Other values give their decimal number (never a read past the table).
std::string logLevelName(LogLevel level);
// As logLevelName, but a level outside 0-5 is an assertion failure (ends the process).
std::string validatedLogLevelName(LogLevel level);

// Current time: style 0 "YYYY-MM-DD hh:mm:ss.uuuuuu", 1 ISO 8601 extended, 2 ISO 8601 basic
// (1 and 2 drop the fraction on a whole second); other styles behave as 1.
std::string makeLogTimestamp(int style);

void setLogThreshold(int32_t threshold);
void setLogLocalTime(bool local);
void setLogTimestampStyle(int style);
void setLogCriticalCallback(LogCriticalCallback callback);

void broadcastWrite(const LogSinkList& sinks, const std::string& message, LogLevel level, const std::string& channel,
                    uint64_t id, const std::string& timestamp, const std::string& formatted);
void broadcastFlush(const LogSinkList& sinks);
void broadcastNotify(uint64_t argument);
void broadcastNotify(const LogSinkList& sinks, uint64_t argument);
void broadcastControl(uint64_t first, uint64_t second);
void broadcastControl(const LogSinkList& sinks, uint64_t first, uint64_t second);

// Logs the current call stack (at most 15 frames) at DEVELOP.
void printTrace();

// The text of a failed assertion: Assertion "<expr>" failed at <file>:<line>; <message>
std::string assertionText(const char* expression, const char* file, int line, const std::string& message);
// Logs that text at CRITICAL with an empty channel and id 0, which ends the process.
[[noreturn]] void assertionFailed(const char* expression, const char* file, int line,
                                  const std::string& message = std::string());

// Collects a message with the stream operators and logs it when it goes out of scope.
//   LogStream(fernlog::ERROR) << "Error uncompressing data " << code;
class LogStream
{
public:
    explicit LogStream(LogLevel level, std::string channel = std::string(), uint64_t id = 0);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    template <typename T>
    LogStream& operator<<(const T& value)
    {
        m_Stream << value;
        return *this;
    }
    std::ostream& stream() { return m_Stream; }

private:
    std::string m_Channel;
    uint64_t m_Id;
    std::ostringstream m_Stream;
    LogLevel m_Level;
};

}  // namespace fernlog
