// The confinement the decoder helper puts itself in before it reads a byte of the
// picture: afterwards it can read and map the descriptors it was given, map memory
// and write its reply, and nothing else. Any other system call ends the process, but
// a stat by path, which fails.
#pragma once

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define TESSELLA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSELLA_ADDRESS_SANITIZER 1
#endif
#endif

namespace decoder {

// Standard error stays open in a sanitizer build only: the sanitizers write their
// reports there.
#ifdef TESSELLA_ADDRESS_SANITIZER
inline constexpr bool standardErrorKept = true;
#else
inline constexpr bool standardErrorKept = false;
#endif

// Closes every descriptor from `lowest` up; false when they could not be listed.
bool closeDescriptorsFrom(int lowest);

// What confine() needs that does not depend on the request: keeping OpenMP loops on
// the calling thread, and libseccomp's probe of the kernel. Done once in a process
// that forks helpers, it is inherited by each of them.
void prepareConfinement();

// Prepares (as above, where not done yet), closes every descriptor but the
// protocol's, empties the environment, sets the resource limits, forbids gaining
// privileges and loads the system-call filter.
// False, with the step that failed in `failure`, when any of it could not be done:
// the caller must then not touch the picture.
bool confine(std::string& failure);

} // namespace decoder
