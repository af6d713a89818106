// A PNG's image data held to what its header declares: its rows, each with a
// filter byte (for an interlaced picture, the rows of the seven passes). A
// decoder reads no more, yet a file of half a megabyte can inflate to
// gigabytes past them, which a decoder that inflates first would hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// When the image data of the PNG `file` inflates to more than its header
// declares, writes to `cut` the same file with the image data ending there
// (its other chunks as they were) and returns true; inflating it costs time
// and memory in proportion to the declared size, not to the excess. Returns
// false, `cut` untouched, when the data inflates to no more than that, or
// when the file holds no header and image data to judge (then the decoder
// judges the file as it is).
bool CutPngImageDataToDeclaredSize(const uint8_t* file, size_t size, std::vector<uint8_t>& cut);
