// Marks the CMYK JPEG images of a PDF as stored inverted.
//
// A four-component JPEG with an Adobe APP14 marker holds its CMYK (or YCCK) samples inverted,
// and every libjpeg reader takes it so; a PDF reader's DCT decoder does not invert, so the
// image's dictionary must say it with /Decode [1 0 1 0 1 0 1 0]. Cairo embeds such a JPEG's
// bytes as DeviceCMYK without that, which would print its white as black.
#pragma once

#include <string>

namespace quillet_printer {

// Adds the inverting /Decode to every DCTDecode DeviceCMYK image of the PDF in `pdf` that has
// none, and writes the PDF back with every stream's data as it was. False, with the reason in
// `error`, when `pdf` cannot be read or written.
bool MarkInvertedCmykJpegs(std::string& pdf, std::string& error);

}  // namespace quillet_printer
