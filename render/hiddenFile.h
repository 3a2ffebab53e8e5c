// The file a worker is writing: hidden beside its output (".name.XXXXXX") until it
// is complete and renamed into place. It is removed when it is not renamed, and by
// any signal that ends the worker and can be caught (only SIGKILL leaves it): while
// it exists, such a signal removes it and then ends the worker as it would have.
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
    // Flushed to the disk, closed and renamed to the target; false (errno set) on
    // any failure, and the file is then removed.
    bool complete(const std::string& target);

private:
    void remove();
    std::string path;
    int fd = -1;
};
