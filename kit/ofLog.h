// Console log: one line per report, "[" + level padded to seven characters + "] ",
// then "module: " when a module is given, then the message. Error and fatal go to
// stderr, every other level to stdout; silent prints nothing. All of the kit's failures from outside
// (FreeImage, GLFW, X) are reported through here.
#pragma once

#include <string>

enum ofLogLevel { OF_LOG_VERBOSE, OF_LOG_NOTICE, OF_LOG_WARNING, OF_LOG_ERROR, OF_LOG_FATAL_ERROR, OF_LOG_SILENT };

void ofLog(ofLogLevel level, const std::string& module, const std::string& message);
void ofLogWarning(const std::string& module, const std::string& message);
void ofLogError(const std::string& module, const std::string& message);

// What the reports that follow are about, for a program that works through many
// files (tessella-render names each picture so): put before each message, with
// ": ", unless the message holds it already. Empty (the default) for none.
void ofSetLogSubject(const std::string& subject);

// Opens /dev/null on standard input, output and error where they are closed, so
// that no file, socket or pipe opened later takes their numbers and receives the
// log's lines. First thing in a program, before anything opens a descriptor.
void ofOpenClosedStandardStreams();
