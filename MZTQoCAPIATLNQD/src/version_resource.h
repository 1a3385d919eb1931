// The component's version record (the file version of this build).
#pragma once

namespace mztqocapi {

// As recorded, e.g. "2.0.23.1107"; empty when the build recorded none.
const char* componentFileVersion();

} // namespace mztqocapi
