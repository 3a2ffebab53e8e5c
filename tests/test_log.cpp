#include "ofLog.h"

#include <gtest/gtest.h>

namespace {

struct LogCase {
    ofLogLevel level;
    std::string module;
    std::string expectedLine;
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
    const std::string expected = c.expectedLine.empty() ? "" : c.expectedLine + "\n";
    EXPECT_EQ(c.toStderr ? err : out, expected);
    EXPECT_EQ(c.toStderr ? out : err, "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryLevel, LogLine,
    testing::Values(LogCase{OF_LOG_VERBOSE, "ofImage", "[verbose] ofImage: the message", false},
                    LogCase{OF_LOG_NOTICE, "ofImage", "[notice ] ofImage: the message", false},
                    LogCase{OF_LOG_WARNING, "ofGLRenderer", "[warning] ofGLRenderer: the message", false},
                    LogCase{OF_LOG_ERROR, "ofImage", "[error  ] ofImage: the message", true},
                    LogCase{OF_LOG_FATAL_ERROR, "ofAppRunner", "[fatal  ] ofAppRunner: the message", true},
                    LogCase{OF_LOG_SILENT, "ofImage", "", false},
                    LogCase{OF_LOG_NOTICE, "", "[notice ] the message", false}));

} // namespace
