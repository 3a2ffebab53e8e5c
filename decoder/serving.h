// How a helper program runs (tessella-decode, and the test stand-ins that speak its
// protocol): started fresh for the one request on its command line, or as the fork
// server (protocol.h), whose children each answer one request. Either way the answer
// is given by the same function, in a process that holds the protocol's descriptors
// at their numbers and ends with its parent.
#pragma once

#include <sys/types.h>

#include <string>

namespace decoder {

struct Request {
    std::string kind; // protocol::headerRequest, protocol::decodeRequest, or a stand-in's own
    std::string name;
    unsigned width = 0, height = 0;
    pid_t parent = 0; // the program's process
};

// Answers the request and ends the process; it never returns.
using Answer = void (*)(const Request&);

// Runs the program as its command line says; the exit status when it ends without
// answering (a command line it does not know, a parent already gone, the server's
// socket closed).
int runHelper(int argc, char** argv, Answer answer);

} // namespace decoder
