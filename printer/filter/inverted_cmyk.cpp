/*
 * Parses the PDF in memory, edits the dictionaries of matching image streams and serialises the
 * result over the caller's string, turning any standard exception on the way into an error text.
 */
#include "inverted_cmyk.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <memory>

namespace quillet_printer {

bool MarkInvertedCmykJpegs(std::string& pdf, std::string& error) {
  try {
    QPDF document;
    document.processMemoryFile("picture", pdf.data(), pdf.size());
    for (QPDFObjectHandle object : document.getAllObjects()) {
      if (!object.isStream())
        continue;
      QPDFObjectHandle dict = object.getDict();
      // Only a direct name matches, so an image whose /Filter is an array, even a one-element one,
      // is left alone.
      if (dict.getKey("/Subtype").isNameAndEquals("/Image") &&
          dict.getKey("/Filter").isNameAndEquals("/DCTDecode") &&
          dict.getKey("/ColorSpace").isNameAndEquals("/DeviceCMYK") && !dict.hasKey("/Decode")) {
        // One pair per ink: with 8-bit samples, 0 now decodes to 1 (full ink) and 255 to 0.
        dict.replaceKey("/Decode", QPDFObjectHandle::parse("[1 0 1 0 1 0 1 0]"));
      }
    }
    QPDFWriter writer(document);
    writer.setOutputMemory();
    writer.setStreamDataMode(qpdf_s_preserve);
    writer.write();
    const std::unique_ptr<Buffer> written(writer.getBuffer());
    // Replaced only after writing, because QPDF reads stream data from this same memory until
    // then; a failed parse or write leaves `pdf` as it was.
    pdf.assign(reinterpret_cast<const char*>(written->getBuffer()), written->getSize());
    return true;
  } catch (const std::exception& e) {
    error = std::string("cannot mark the CMYK picture as inverted: ") + e.what();
    return false;
  }
}

}  // namespace quillet_printer
