#include "version_resource.h"

#ifndef MZTQOCAPI_FILE_VERSION
#define MZTQOCAPI_FILE_VERSION ""
#endif

namespace mztqocapi {

namespace {

// Kept in the library's read-only data under a recognisable name, so that
// the version of an installed copy can also be read from the file.
[[gnu::used]] constexpr char kFileVersionRecord[] = "FileVersion=" MZTQOCAPI_FILE_VERSION;

} // namespace

const char* componentFileVersion() {
    return kFileVersionRecord + sizeof("FileVersion=") - 1;
}

} // namespace mztqocapi
