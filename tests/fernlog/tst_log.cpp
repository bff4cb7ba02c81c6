/*
 * Google Test checks of the fernlog logger. Each test builds sinks derived from LogBase, which the
 * tests expect to join logSinks() when constructed and to leave it when destroyed. It then calls
 * writeLog, the broadcasts, LogStream or printTrace and inspects what the sinks were handed.
 * Threshold, timestamp style, local-time flag and critical callback are process-wide settings, so
 * the LogTest fixture resets them around every test. CRITICAL ends the process, so those cases run
 * only inside EXPECT_EXIT death tests, which match the order of the sinks' stderr output.
 */
#include "log.h"
#include "logtimestamp.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <string>
#include <vector>

using namespace fernlog;

namespace {

// One write() call with its arguments kept by value, so a test can read them after the logger has
// returned.
struct Record
{
    std::string message;
    LogLevel level;
    std::string channel;
    uint64_t id;
    std::string timestamp;
    std::string formatted;
};

// Keeps what it is given; prints CRITICAL traffic to stderr so death tests can see the order.
class RecordingSink : public LogBase
{
public:
    // Every write, in the order it arrived.
    std::vector<Record> records;
    // The order of all four callbacks as text, such as "control 4 5", so the broadcast test can
    // compare the whole sequence at once.
    std::vector<std::string> events;

    void flush() override
    {
        events.push_back("flush");
        std::fprintf(stderr, "sink flush\n");
    }
    void control(uint64_t a, uint64_t b) override
    {
        events.push_back("control " + std::to_string(a) + " " + std::to_string(b));
    }
    void write(const std::string& message, LogLevel level, const std::string& channel, uint64_t id,
               const std::string& timestamp, const std::string& formatted) override
    {
        records.push_back({message, level, channel, id, timestamp, formatted});
        events.push_back("write");
        // Only CRITICAL goes to stderr, because a death test can see nothing else once the process
        // has ended.
        if (level == CRITICAL)
            std::fprintf(stderr, "sink write: %s\n", formatted.c_str());
    }
    void notify(uint64_t a) override { events.push_back("notify " + std::to_string(a)); }
};

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The threshold LogLevel_DEVEL lets all six named levels through, so tests see every write
        // unless they lower it.
        setLogThreshold(LogLevel_DEVEL);
        setLogTimestampStyle(0);
        setLogLocalTime(false);
        setLogCriticalCallback(nullptr);
    }
    // Resetting again after each test keeps one test's settings from leaking into the next.
    void TearDown() override { SetUp(); }
};

// text has the shape (each 'd' any digit, other characters themselves), optionally followed by
// the shape optionalSuffix.
bool hasShape(const std::string& text, const std::string& shape, const std::string& optionalSuffix = "")
{
    // Lengths must match exactly, and 'd' accepts any digit: "07:08" matches "dd:dd" but "7:08"
    // does not.
    auto matches = [](const std::string& t, const std::string& sh) {
        if (t.size() != sh.size())
            return false;
        for (size_t i = 0; i < t.size(); ++i) {
            if (sh[i] == 'd' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != sh[i])
                return false;
        }
        return true;
    };
    // The suffix is tried only when one is given.
    return matches(text, shape) || (!optionalSuffix.empty() && matches(text, shape + optionalSuffix));
}

// The empty channel and id columns: 14 spaces and 3 spaces between bars, 20 characters in all.
const std::string kEmptyPrefixTail = "|" + std::string(14, ' ') + "|" + std::string(3, ' ') + "|";

}  // namespace

struct ThresholdCase
{
    int32_t threshold;
    LogLevel level;
    bool passes;
};

TEST_F(LogTest, thresholdDecidesWhichLevelsReachSinks)
{
    // Level numbers follow the names table below, CRITICAL 0 through DEVELOP 5. A level passes
    // when its number is at most the threshold: threshold 3 passes WARNING (2) and DEBUG (3) but
    // not INFO (4). CRITICAL is left out because it would end the process.
    const ThresholdCase cases[] = {
        {3, DEBUG, true}, {3, INFO, false},    {3, WARNING, true}, {3, DEVELOP, false}, {5, DEVELOP, true},
        {1, ERROR, true}, {1, WARNING, false}, {0, ERROR, false},  {-1, ERROR, false},  {4, INFO, true},
    };
    for (const auto& c : cases) {
        // A fresh sink for each case, so each count sees only that case's write.
        RecordingSink sink;
        setLogThreshold(c.threshold);
        writeLog("text", c.level, "", 0);
        EXPECT_EQ(sink.records.size(), c.passes ? 1u : 0u) << "threshold " << c.threshold << " level " << c.level;
    }
}

TEST_F(LogTest, defaultPrefixIs55CharactersAndContinuationLinesAlign)
{
    RecordingSink sink;
    writeLog("a\nb", ERROR, "", 0);
    ASSERT_EQ(sink.records.size(), 1u);
    const Record& r = sink.records[0];
    EXPECT_EQ(r.message, "a\nb");
    EXPECT_EQ(r.timestamp.size(), 26u);
    // 26 timestamp characters, plus 9 for "|ERROR   " with the level padded to 8, plus the
    // 20-character tail, make 55.
    const std::string prefix = r.timestamp + "|ERROR   " + kEmptyPrefixTail;
    ASSERT_EQ(prefix.size(), 55u);
    // The continuation line gets 55 spaces so it lines up under the first line's text.
    EXPECT_EQ(r.formatted, prefix + "a\n" + std::string(55, ' ') + "b");
}

TEST_F(LogTest, fieldsOverflowTheirColumnsWithoutBeingCut)
{
    RecordingSink sink;
    writeLog("m", WARNING, "a-channel-longer-than-14", 12345);
    ASSERT_EQ(sink.records.size(), 1u);
    const Record& r = sink.records[0];
    // Neither the 24-character channel nor the 5-digit id is cut to its column, and no padding is
    // added after them.
    EXPECT_EQ(r.formatted, r.timestamp + "|WARNING |a-channel-longer-than-14|12345|m");
    EXPECT_EQ(r.id, 12345u);
    EXPECT_EQ(r.channel, "a-channel-longer-than-14");
}

TEST_F(LogTest, idOfZeroIsBlankAndShortIdIsPadded)
{
    RecordingSink sink;
    writeLog("m", INFO, "chan", 7);
    ASSERT_EQ(sink.records.size(), 1u);
    // "chan" is padded to 14 columns and id 7 to 3 columns as "7  ".
    EXPECT_EQ(sink.records[0].formatted, sink.records[0].timestamp + "|INFO    |chan          |7  |m");
}

TEST_F(LogTest, databaseNoiseIsDroppedOnlyOnItsChannel)
{
    const std::string select = "db_exec() select * from instance_properties where string_id = '";
    // The prepare failure is dropped only as the exact message, since one extra "!" keeps it. The
    // select text is dropped anywhere inside the message. Neither is dropped on another channel or
    // on the empty one.
    struct Case
    {
        std::string channel, message;
        bool logged;
    } cases[] = {
        {"DatabaseQuery", "sqlite3_prepare failed no such column: string_id", false},
        {"DatabaseQuery", "sqlite3_prepare failed no such column: string_id!", true},
        {"DatabaseQuery", "xx " + select + "abc' yy", false},
        {"DatabaseQuery", select, false},
        {"Other", select, true},
        {"", "sqlite3_prepare failed no such column: string_id", true},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        writeLog(c.message, ERROR, c.channel, 0);
        EXPECT_EQ(sink.records.size(), c.logged ? 1u : 0u) << c.channel << ": " << c.message;
    }
}

TEST_F(LogTest, filteredCriticalMessageDoesNotEndTheProcess)
{
    // The select text on DatabaseQuery is filtered out before CRITICAL could end the process, so
    // reaching the next line is the check.
    writeLog("db_exec() select * from instance_properties where string_id = 'x'", CRITICAL, "DatabaseQuery", 0);
    SUCCEED() << "still running";
}

TEST_F(LogTest, sinksAreCalledInRegistrationOrderAndLeaveWhenDestroyed)
{
    // Sinks that already exist outside this test are counted, so only this test's three are
    // checked.
    const size_t before = logSinks().count();
    std::vector<int> order;
    struct OrderSink : LogBase
    {
        std::vector<int>* order;
        int tag;
        OrderSink(std::vector<int>* o, int t)
            : order(o)
            , tag(t)
        {
        }
        void flush() override { }
        void control(uint64_t, uint64_t) override { }
        void write(const std::string&, LogLevel, const std::string&, uint64_t, const std::string&,
                   const std::string&) override
        {
            order->push_back(tag);
        }
    };
    {
        // first outlives the inner block, while second and third are destroyed at its end. So "x"
        // reaches 1, 2 and 3, and "y" reaches only 1.
        OrderSink first(&order, 1);
        {
            OrderSink second(&order, 2);
            OrderSink third(&order, 3);
            EXPECT_EQ(logSinks().count(), before + 3);
            writeLog("x", ERROR, "", 0);
        }
        writeLog("y", ERROR, "", 0);
        EXPECT_EQ(logSinks().count(), before + 1);
    }
    EXPECT_EQ(logSinks().count(), before);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1}));
}

TEST_F(LogTest, broadcastsReachEverySink)
{
    RecordingSink a, b;
    broadcastControl(4, 5);
    broadcastNotify(9);
    broadcastFlush(logSinks());
    // Each sink records the three broadcasts in the order they were sent.
    const std::vector<std::string> expected = {"control 4 5", "notify 9", "flush"};
    EXPECT_EQ(a.events, expected);
    EXPECT_EQ(b.events, expected);
}

TEST_F(LogTest, logStreamLogsCollectedTextWhenItEnds)
{
    RecordingSink sink;
    {
        // Text collected with << is written only when the stream is destroyed at the end of this
        // block.
        LogStream stream(WARNING);
        stream << "Error uncompressing data " << 6;
        EXPECT_TRUE(sink.records.empty());
    }
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].message, "Error uncompressing data 6");
    EXPECT_EQ(sink.records[0].level, WARNING);
    // A stream logs with an empty channel and id 0.
    EXPECT_EQ(sink.records[0].channel, "");
    EXPECT_EQ(sink.records[0].id, 0u);
}

TEST_F(LogTest, levelNamesAndUnknownLevels)
{
    const char* names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    for (int i = 0; i < 6; ++i) {
        // Enum values 0 to 5 index the names table, and both functions give the same name for
        // each.
        EXPECT_EQ(logLevelName(static_cast<LogLevel>(i)), names[i]);
        EXPECT_EQ(validatedLogLevelName(static_cast<LogLevel>(i)), names[i]);
    }
    // Out of range must not index past the table.
    EXPECT_EQ(logLevelName(static_cast<LogLevel>(6)), "6");
    EXPECT_EQ(logLevelName(static_cast<LogLevel>(-3)), "-3");
    RecordingSink sink;
    // Threshold 100 lets the unknown level 77 through. It is printed as its number, padded to the
    // 8 columns a level name takes.
    setLogThreshold(100);
    writeLog("odd", static_cast<LogLevel>(77), "", 0);
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_NE(sink.records[0].formatted.find("|77      |"), std::string::npos);
}

TEST_F(LogTest, assertionTextFormat)
{
    // An empty message still leaves the trailing "; ".
    EXPECT_EQ(assertionText("encHandle", "../../../../deps/binpatch/src/lib/lzmaioout", 52, ""),
              "Assertion \"encHandle\" failed at ../../../../deps/binpatch/src/lib/lzmaioout:52; ");
    EXPECT_EQ(assertionText("x > 0", "f", 3, "msg"), "Assertion \"x > 0\" failed at f:3; msg");
}

TEST_F(LogTest, printTraceLogsHeaderAndFrames)
{
    RecordingSink sink;
    printTrace();
    // The first record is a DEVELOP header. Each frame after it has an empty timestamp and
    // formatted equal to message, so frames carry no prefix. The test allows at most 16 records.
    ASSERT_GE(sink.records.size(), 2u);
    EXPECT_EQ(sink.records[0].message, "Printing Trace:");
    EXPECT_EQ(sink.records[0].level, DEVELOP);
    const std::string& frame = sink.records[1].formatted;
    EXPECT_EQ(frame.substr(0, 4), "  #0") << frame;
    EXPECT_NE(frame.find(" in "), std::string::npos) << frame;
    EXPECT_NE(frame.find(" from "), std::string::npos) << frame;
    EXPECT_EQ(sink.records[1].timestamp, "");
    EXPECT_EQ(sink.records[1].message, sink.records[1].formatted);
    EXPECT_LE(sink.records.size(), 16u);
}

struct TimestampCase
{
    int style;
    const char* whole;  // 2024-03-05 07:08:09 exactly
    const char* fractional;  // the same plus 42 microseconds
};

TEST(LogTimestamp, stylesFormatWholeAndFractionalSeconds)
{
    using namespace boost::posix_time;
    const ptime whole(boost::gregorian::date(2024, 3, 5), hours(7) + minutes(8) + seconds(9));
    const ptime fractional = whole + microseconds(42);
    // Style 0 always prints six fractional digits. Styles 1 and 2 print them only when there is a
    // fraction. Style 9 is expected to format like style 1.
    const TimestampCase cases[] = {
        {0, "2024-03-05 07:08:09.000000", "2024-03-05 07:08:09.000042"},
        {1, "2024-03-05T07:08:09", "2024-03-05T07:08:09.000042"},
        {2, "20240305T070809", "20240305T070809.000042"},
        {9, "2024-03-05T07:08:09", "2024-03-05T07:08:09.000042"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogTimestamp(whole, c.style), c.whole) << c.style;
        EXPECT_EQ(formatLogTimestamp(fractional, c.style), c.fractional) << c.style;
    }
    // Style 0 is 26 characters, the width the 55-character prefix relies on; style 2 is 15.
    EXPECT_EQ(std::string(cases[0].whole).size(), 26u);
    EXPECT_EQ(std::string(cases[2].whole).size(), 15u);
}

TEST_F(LogTest, currentTimestampHasTheStyleShape)
{
    // Styles 1 and 2 may end with or without ".dddddd", since the current time may have no
    // fraction.
    EXPECT_TRUE(hasShape(makeLogTimestamp(0), "dddd-dd-dd dd:dd:dd.dddddd"));
    EXPECT_TRUE(hasShape(makeLogTimestamp(1), "dddd-dd-ddTdd:dd:dd", ".dddddd"));
    EXPECT_TRUE(hasShape(makeLogTimestamp(2), "ddddddddTdddddd", ".dddddd"));
    setLogTimestampStyle(2);
    RecordingSink sink;
    writeLog("m", ERROR, "", 0);
    ASSERT_EQ(sink.records.size(), 1u);
    // The formatted line starts with the record's own timestamp and a bar, whatever width the
    // style gives.
    EXPECT_EQ(sink.records[0].formatted.substr(0, sink.records[0].timestamp.size() + 1),
              sink.records[0].timestamp + "|");
}

// CRITICAL ends the process: only ever observed in a child process.
using LogDeathTest = LogTest;

// Prints to stderr so the death test can see the callback ran after the sink's lines.
void criticalCallback(const std::string& message, const std::string&, uint64_t, const std::string&, const std::string&)
{
    std::fprintf(stderr, "callback: %s\n", message.c_str());
}

TEST_F(LogDeathTest, criticalEndsProcessAfterSinksFlushAndCallback)
{
    // Expected stderr order: the sink's write, then its flush, then the callback, and the process
    // exits with code 1.
    EXPECT_EXIT(
        {
            RecordingSink sink;
            setLogCriticalCallback(&criticalCallback);
            writeLog("boom", CRITICAL, "", 0);
        },
        ::testing::ExitedWithCode(1), "sink write: .*\\|CRITICAL\\|.*boom\nsink flush\ncallback: boom");
}

TEST_F(LogDeathTest, criticalEndsProcessEvenBelowThreshold)
{
    // Threshold -1 keeps the message from every sink, yet the process still exits with 1 before
    // "survived" is printed. The pattern ^$ asks for empty stderr, so the sink is neither written
    // nor flushed.
    EXPECT_EXIT(
        {
            RecordingSink sink;
            setLogThreshold(-1);
            writeLog("quiet", CRITICAL, "", 0);
            std::fprintf(stderr, "survived\n");
        },
        ::testing::ExitedWithCode(1), "^$");
}

TEST_F(LogDeathTest, validatedLevelNameOfUnknownLevelEndsProcess)
{
    // One value above the valid range and one below. Each must exit with code 1 after printing
    // assertion text shaped like assertionText's.
    for (int level : {6, -1}) {
        EXPECT_EXIT(
            {
                RecordingSink sink;
                validatedLogLevelName(static_cast<LogLevel>(level));
            },
            ::testing::ExitedWithCode(1),
            "Assertion \"lvl >= 0 && lvl <= LogLevel_DEVEL\" failed at "
            "\\.\\./\\.\\./\\.\\./\\.\\./deps/fernlog/src/lib/log:216; ");
    }
}

TEST_F(LogDeathTest, logStreamAtCriticalEndsProcess)
{
    // The temporary stream is destroyed at the end of its statement, which logs "bye" at CRITICAL
    // and ends the process.
    EXPECT_EXIT({ LogStream(CRITICAL) << "bye"; }, ::testing::ExitedWithCode(1), "");
}
