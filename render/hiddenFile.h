// The file a worker is writing, out of sight until it is complete. Where the file
// system allows it, it has no name at all (O_TMPFILE) until it is linked as the
// output, so nothing is left even when the worker is killed; an older output is
// replaced by linking it under a short hidden name first and renaming that over
// it. Elsewhere it is made under such a name (".tessella-XXXXXXXX") from the
// start. Any output name that fits its folder works, as the hidden names are short.
// A hidden name is removed when it is not renamed, and by any signal that ends the
// worker and can be caught (only SIGKILL leaves it): while it exists, such a
// signal removes it and then ends the worker as it would have.
#pragma once

#include <string>

class HiddenFile {
public:
    // Creates it, empty, in the folder of target; check descriptor().
    explicit HiddenFile(const std::string& target);
    ~HiddenFile();
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;

    // -1 (errno set) when it could not be created.
    int descriptor() const { return fd; }
    // Flushed to the disk, closed and given the target's name; false (errno set) on
    // any failure, and nothing of it is then left.
    bool complete(const std::string& target);

private:
    bool linkAsTarget(const std::string& target);
    bool createNamed();
    void forgetName();
    void remove();
    std::string folder;
    std::string path; // its hidden name; empty while it has none
    int fd = -1;
};
