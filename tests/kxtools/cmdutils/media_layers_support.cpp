// The parser's tests run it as the programs do: with the media libraries' option classes
// and file reader installed (fixtures that need fixed classes swap them in and back).
#include <gtest/gtest.h>

#include "opt_common/opt_common.h"

namespace {

struct MediaLibraryLayers : ::testing::Environment {
    void SetUp() override { use_media_library_layers(); }
};

const ::testing::Environment *const media_layers = ::testing::AddGlobalTestEnvironment(new MediaLibraryLayers);

} // namespace
