// The file a worker is writing: hidden beside its output (".name.XXXXXX") until it
// is complete and renamed into place. It is removed when it is not renamed, and by
// any signal that ends the worker and can be caught (only SIGKILL leaves it).
#pragma once

#include <string>

// Installs the handlers that remove the hidden file being written before the
// worker ends by a signal, which then ends it as it would have. Once per worker.
void removeHiddenFileOnSignals();

class HiddenFile {
public:
    // Creates it, empty, in the folder of target; check descriptor().
    explicit HiddenFile(const std::string& target);
    ~HiddenFile();
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;

    // -1 (errno set) when it could not be created.
    int descriptor() const { return fd; }
    // Flushed to the disk, closed and renamed to the target; false (errno set) on
    // any failure, and the file is then removed.
    bool complete(const std::string& target);

private:
    void remove();
    std::string path;
    int fd = -1;
};
