/*
 * Implements the log library: settings in globals, the intrusive sink list that every LogBase
 * joins on construction, level names, timestamps, and writeLog, which filters a message, builds
 * one prefixed line and broadcasts it to the sinks in registration order. A CRITICAL write flushes
 * each sink, then runs the critical callback and exits. printTrace and assertionFailed build their
 * text here and go through the same broadcast or writeLog path.
 */
#include "log.h"
#include "logtimestamp.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>

namespace fernlog {

namespace {

// Settings are plain globals: they are set before logging starts and only read afterwards.
int32_t g_threshold = LogLevel_DEVEL;
// false: timestamps are taken in UTC unless setLogLocalTime changes it.
bool g_localTime = false;
int g_timestampStyle = 0;
LogCriticalCallback g_criticalCallback = nullptr;

// Where this library reports its own failed checks.
const char* const kLogSourcePath = "../../../../deps/fernlog/src/lib/log";
const int kLevelCheckLine = 216;

// Indexed by the level value, so the order must follow the LogLevel enumeration, from CRITICAL at
// 0 to DEVELOP at 5.
const std::string* levelNames()
{
    static const std::string names[6] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    return names;
}

bool isKnownLevel(int32_t level)
{
    return level >= CRITICAL && level <= LogLevel_DEVEL;
}

// Two known messages of the DatabaseQuery channel are dropped before any other handling: the exact
// prepare failure text and any instance_properties query by string_id.
bool isFilteredDatabaseNoise(const std::string& message, const std::string& channel)
{
    if (channel != "DatabaseQuery")
        return false;
    return message == "sqlite3_prepare failed no such column: string_id" ||
        message.find("db_exec() select * from instance_properties where string_id = '") != std::string::npos;
}

}  // namespace

LogBase::LogBase()
{
    logSinks().append(this);
}

LogBase::~LogBase()
{
    logSinks().remove(this);
}

void LogBase::notify(uint64_t)
{
}

// Links the sink after the current last one; its old links are overwritten, so it must not already
// be in a list.
void LogSinkList::append(LogBase* sink)
{
    sink->m_Prev = m_Last;
    sink->m_Next = nullptr;
    if (m_Last)
        m_Last->m_Next = sink;
    else
        m_First = sink;
    m_Last = sink;
    ++m_Count;
}

// Unlinks in constant time using the sink's own pointers; a sink with no predecessor that is not
// first is taken as absent, and the count is left as it is.
void LogSinkList::remove(LogBase* sink)
{
    if (sink->m_Prev)
        sink->m_Prev->m_Next = sink->m_Next;
    else if (m_First == sink)
        m_First = sink->m_Next;
    else
        return;  // not in this list
    if (sink->m_Next)
        sink->m_Next->m_Prev = sink->m_Prev;
    else
        m_Last = sink->m_Prev;
    sink->m_Prev = sink->m_Next = nullptr;
    --m_Count;
}

LogSinkList& logSinks()
{
    // Constant-initialised, so sinks constructed during static initialisation find it ready.
    static LogSinkList sinks;
    return sinks;
}

std::string logLevelName(LogLevel level)
{
    // For example, level 7 gives "7"; only levels 0 to 5 reach the name table.
    if (!isKnownLevel(level))
        return std::to_string(static_cast<int32_t>(level));
    return levelNames()[level];
}

std::string validatedLogLevelName(LogLevel level)
{
    if (!isKnownLevel(level))
        assertionFailed("lvl >= 0 && lvl <= LogLevel_DEVEL", kLogSourcePath, kLevelCheckLine, "");
    return logLevelName(level);
}

std::string formatLogTimestamp(const boost::posix_time::ptime& moment, int style)
{
    using boost::posix_time::time_duration;
    const auto date = moment.date();
    const auto time = moment.time_of_day();
    // Fractional seconds are counted in clock ticks; scaling by ticks per second gives
    // microseconds at any resolution, so half a second gives 500000.
    const long micros = static_cast<long>(time.fractional_seconds() * 1000000 / time_duration::ticks_per_second());
    const int year = date.year(), month = date.month(), day = date.day();
    const long hour = time.hours(), minute = time.minutes(), second = time.seconds();
    if (style == 0)
        return (boost::format("%04d-%02d-%02d %02d:%02d:%02d.%06d") % year % month % day % hour % minute % second %
                micros)
            .str();
    // Style 2 gives the basic ISO form without separators; every style other than 0 and 2 gets the
    // extended form.
    std::string text = style == 2
        ? (boost::format("%04d%02d%02dT%02d%02d%02d") % year % month % day % hour % minute % second).str()
        : (boost::format("%04d-%02d-%02dT%02d:%02d:%02d") % year % month % day % hour % minute % second).str();
    // Styles 1 and 2 append the fraction only when it is non-zero; style 0 always prints six
    // digits.
    if (micros != 0)
        text += (boost::format(".%06d") % micros).str();
    return text;
}

std::string makeLogTimestamp(int style)
{
    using namespace boost::posix_time;
    return formatLogTimestamp(g_localTime ? microsec_clock::local_time() : microsec_clock::universal_time(), style);
}

void setLogThreshold(int32_t threshold)
{
    g_threshold = threshold;
}
void setLogLocalTime(bool local)
{
    g_localTime = local;
}
void setLogTimestampStyle(int style)
{
    g_timestampStyle = style;
}
void setLogCriticalCallback(LogCriticalCallback callback)
{
    g_criticalCallback = callback;
}

void broadcastWrite(const LogSinkList& sinks, const std::string& message, LogLevel level, const std::string& channel,
                    uint64_t id, const std::string& timestamp, const std::string& formatted)
{
    // For CRITICAL, each sink is flushed right after its own write, before the next sink is
    // written.
    sinks.forEach([&](LogBase& sink) {
        sink.write(message, level, channel, id, timestamp, formatted);
        if (level == CRITICAL)
            sink.flush();
    });
}

void broadcastFlush(const LogSinkList& sinks)
{
    sinks.forEach([](LogBase& sink) { sink.flush(); });
}

void broadcastNotify(uint64_t argument)
{
    broadcastNotify(logSinks(), argument);
}

void broadcastNotify(const LogSinkList& sinks, uint64_t argument)
{
    sinks.forEach([&](LogBase& sink) { sink.notify(argument); });
}

void broadcastControl(uint64_t first, uint64_t second)
{
    broadcastControl(logSinks(), first, second);
}

void broadcastControl(const LogSinkList& sinks, uint64_t first, uint64_t second)
{
    sinks.forEach([&](LogBase& sink) { sink.control(first, second); });
}

void writeLog(const std::string& message, LogLevel level, const std::string& channel, uint64_t id)
{
    if (isFilteredDatabaseNoise(message, channel))
        return;

    // Lower values are more severe: a message passes when its level is at or below the threshold,
    // so a threshold of 2 passes CRITICAL, ERROR and WARNING.
    if (level <= g_threshold) {
        const std::string idText = id == 0 ? std::string() : std::to_string(id);
        const std::string timestamp = makeLogTimestamp(g_timestampStyle);
        // The prefix fields are separated by bars, with level, channel and id left-aligned in
        // widths 8, 14 and 3.
        const std::string prefix =
            (boost::format("%s|%-8s|%-14s|%-3s|") % timestamp % logLevelName(level) % channel % idText).str();
        std::string body = message;
        // Each newline in the message is followed by spaces as wide as the prefix, so continuation
        // lines line up under the first line's text.
        boost::algorithm::replace_all(body, "\n", "\n" + std::string(prefix.size(), ' '));
        const std::string formatted = prefix + body;
        if (!formatted.empty())
            broadcastWrite(logSinks(), message, level, channel, id, timestamp, formatted);
        // The callback receives the same pieces as the sinks, after every sink has written and
        // flushed.
        if (level == CRITICAL && g_criticalCallback)
            g_criticalCallback(message, channel, id, timestamp, formatted);
    }

    // Ends the process even when the threshold kept a CRITICAL message from the sinks.
    if (level == CRITICAL)
        std::exit(1);
}

void printTrace()
{
    void* frames[15];
    // At most 15 frames. backtrace_symbols returns one block freed with std::free; a null result
    // leaves every field <unknown>.
    const int count = backtrace(frames, 15);
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);

    // The heading goes through writeLog and its threshold; the frame lines below go straight to
    // the sinks, with no prefix and no threshold.
    writeLog("Printing Trace:", DEVELOP, std::string(), 0);
    for (int i = 0; i < count; ++i) {
        const std::string text = symbols ? symbols.get()[i] : std::string();
        std::string module = "<unknown>", name = "<unknown>", address = "<unknown>";

        // Parses lines of the form module(symbol+0xoffset) [address]; any piece that is absent
        // stays <unknown>.
        const size_t open = text.find('(');
        const size_t plus = open == std::string::npos ? std::string::npos : text.find("+0x", open);
        const size_t lbracket = text.find('[');
        const size_t rbracket = lbracket == std::string::npos ? std::string::npos : text.find(']', lbracket);
        if (lbracket != std::string::npos && rbracket != std::string::npos)
            address = text.substr(lbracket + 1, rbracket - lbracket - 1);

        if (plus != std::string::npos) {
            module = text.substr(0, open);
            const std::string mangled = text.substr(open + 1, plus - open - 1);
            int status = 0;
            std::unique_ptr<char, decltype(&std::free)> demangled(
                abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
            // Status -2 means the symbol is not a mangled name, so it is shown as written,
            // followed by (...).
            if (status == 0 && demangled)
                name = demangled.get();
            else if (status == -2)
                name = mangled + "(...)";
        } else if (lbracket != std::string::npos) {
            module = text.substr(0, lbracket);
        }

        const std::string line =
            (boost::format("%4s%s in %s from %s") % ("#" + std::to_string(i)) % address % name % module).str();
        broadcastWrite(logSinks(), line, DEVELOP, std::string(), 0, std::string(), line);
    }
}

std::string assertionText(const char* expression, const char* file, int line, const std::string& message)
{
    return (boost::format("Assertion \"%s\" failed at %s:%d; %s") % expression % file % line % message).str();
}

void assertionFailed(const char* expression, const char* file, int line, const std::string& message)
{
    writeLog(assertionText(expression, file, line, message), CRITICAL, std::string(), 0);
    std::exit(1);  // writeLog does not return for CRITICAL; this keeps the promise visible
}

LogStream::LogStream(LogLevel level, std::string channel, uint64_t id)
    : m_Channel(std::move(channel))
    , m_Id(id)
    , m_Level(level)
{
}

LogStream::~LogStream()
{
    // A throw out of a destructor ends the process (noexcept), which is what a failed log must do.
    writeLog(m_Stream.str(), m_Level, m_Channel, m_Id);
}

}  // namespace fernlog
