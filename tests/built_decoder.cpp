// Test and benchmark programs live outside the bundle, where the kit looks for its
// decoder helper: linked in, this points the kit at the helper this build made.
#include "detail/ofDecoderClient.h"

namespace {

const bool pointed = [] {
    ofkit::detail::setDecoderExecutable(TESSELLA_DECODER);
    return true;
}();

} // namespace
