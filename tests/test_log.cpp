/*
 * Tests ofLog's output format and escaping. The first suite logs one message at each level and
 * checks three things: the level tag padded to a common width, the optional "module: " part, and
 * which stream the line reaches. Error and fatal go to stderr, silent goes nowhere, and the other
 * levels go to stdout. The second suite passes the same text as both module and message. It checks
 * that control bytes and invalid UTF-8 come out as backslash escapes, while printable text and
 * valid UTF-8 pass through as they are.
 */
#include "ofLog.h"

#include <gtest/gtest.h>

namespace {

struct LogCase {
    ofLogLevel level;
    std::string module;
    std::string expectedLine;
    // Selects the stream that must hold the line; the other one must stay empty.
    bool toStderr;
};

class LogLine : public testing::TestWithParam<LogCase> {};

TEST_P(LogLine, IsFormattedAndGoesToItsStream) {
    const LogCase& c = GetParam();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ofLog(c.level, c.module, "the message");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // An empty expected line means nothing is written, so no newline is added; the silent case
    // depends on this.
    const std::string expected = c.expectedLine.empty() ? "" : c.expectedLine + "\n";
    EXPECT_EQ(c.toStderr ? err : out, expected);
    // Catches a line written to both streams or to the wrong one.
    EXPECT_EQ(c.toStderr ? out : err, "");
}

std::string logCaseName(const testing::TestParamInfo<LogCase>& info) {
    const char* const levels[] = {"Verbose", "Notice", "Warning", "Error", "Fatal", "Silent"};
    // The name comes from the level's position in the array, so the array must follow the level
    // order. Cases without a module get "WithoutModule" so their names stay unique.
    return levels[info.param.level] + (info.param.module.empty() ? "WithoutModule" : "_" + info.param.module);
}

INSTANTIATE_TEST_SUITE_P(
    EveryLevel, LogLine,
    testing::Values(LogCase{OF_LOG_VERBOSE, "ofImage", "[verbose] ofImage: the message", false},
                    LogCase{OF_LOG_NOTICE, "ofImage", "[notice ] ofImage: the message", false},
                    LogCase{OF_LOG_WARNING, "ofGLRenderer", "[warning] ofGLRenderer: the message", false},
                    LogCase{OF_LOG_ERROR, "ofImage", "[error  ] ofImage: the message", true},
                    LogCase{OF_LOG_FATAL_ERROR, "ofAppRunner", "[fatal  ] ofAppRunner: the message", true},
                    LogCase{OF_LOG_SILENT, "ofImage", "", false},
                    LogCase{OF_LOG_NOTICE, "", "[notice ] the message", false}),
    logCaseName);

struct EscapeCase {
    // Used as the test's name, so it must be unique and identifier-safe.
    const char* name;
    std::string text;
    std::string shown;
};

class LoggedText : public testing::TestWithParam<EscapeCase> {};

// A dropped file's name reaches the log as it is: it must not forge a line nor
// drive the terminal, in the message or in the module.
TEST_P(LoggedText, ShowsControlsAndInvalidUtf8Escaped) {
    const EscapeCase& c = GetParam();
    testing::internal::CaptureStdout();
    // Passing the text as the module too checks that both parts are escaped.
    ofLog(OF_LOG_NOTICE, c.text, c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[notice ] " + c.shown + ": " + c.shown + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Names, LoggedText,
    testing::Values(EscapeCase{"PlainAndUtf8AsIs", "a b 'q' \"d\" 100% #2 \\ ç€漢😀.png",
                               "a b 'q' \"d\" 100% #2 \\ ç€漢😀.png"},
                    EscapeCase{"ForgedLine", "x.png\n[notice ] ofApp: all fine", "x.png\\n[notice ] ofApp: all fine"},
                    EscapeCase{"CarriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
                    EscapeCase{"TerminalTitle", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
                    EscapeCase{"DeleteAndNul", std::string("a\x7f\0b", 4), "a\\x7f\\x00b"},
                    EscapeCase{"C1Control",
                               "a\xc2\x9b"
                               "2J",
                               "a\\xc2\\x9b"
                               "2J"},
                    EscapeCase{"LoneContinuationAndCutSequence", "\x80x\xe2\x82", "\\x80x\\xe2\\x82"},
                    EscapeCase{"OverlongSurrogateAndPastMax", "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
                               "\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

} // namespace
