// Ogg's stream serial number, made a function of the stream instead of chance.
#pragma once

#include <cstdint>

namespace quindle {

// libsndfile gives every Ogg stream it writes a random serial number (and has no setting for
// it), so two renders of one input would differ in every page. This rewrites the finished file
// on `fd` with a serial number computed from the pages' contents, the page checksums
// recomputed. Returns the serial; throws Error when the file is not a single Ogg stream.
uint32_t set_ogg_serial_from_content(int fd);

} // namespace quindle
