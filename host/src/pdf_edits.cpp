/*
 * Changes PDF files through libqpdf; each entry point opens its input afresh and writes a separate
 * output. EditDocument runs links, page selection and metadata over one open document,
 * WriteFinalForm only rewrites a file with new writer settings, and MergeDocuments copies pages
 * into an empty document and builds its outline by hand. libqpdf reports failures by throwing, so
 * the helpers let exceptions pass and the entry points turn them into false and an error text.
 */
#include "pdf_edits.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <memory>
#include <set>

namespace quillet_host::detail {

namespace {

// The document's pages, as the kept page numbers (1-based) say; a range whose first page is
// beyond the document is refused, the rest of one that runs past its end is cut off there.
bool KeepPages(QPDF& pdf, const std::vector<std::pair<std::int32_t, std::int32_t>>& ranges,
               std::string& error) {
  QPDFPageDocumentHelper pages(pdf);
  // Taken before anything is removed, so all[p - 1] stays the original page p while the document
  // shrinks.
  const std::vector<QPDFPageObjectHelper> all = pages.getAllPages();
  const auto count = static_cast<std::int32_t>(all.size());
  // A set keeps a page once however many ranges name it, and the order of the ranges has no
  // effect: {5, 6} and {1, 2} leave pages 1, 2, 5, 6 in document order.
  std::set<std::int32_t> kept;
  for (const auto& [first, last] : ranges) {
    if (first < 1 || first > count) {
      error = "page " + std::to_string(first) + " is beyond the document's " +
              std::to_string(count) + " page" + (count == 1 ? "" : "s");
      return false;
    }
    // A last page of 0 means up to the end: in a document of 10 pages, {8, 0} and {8, 20} both
    // keep 8 to 10.
    const std::int32_t end = last == 0 || last > count ? count : last;
    for (std::int32_t p = first; p <= end; ++p)
      kept.insert(p);
  }
  for (std::int32_t p = 1; p <= count; ++p) {
    if (!kept.contains(p))
      pages.removePage(all[static_cast<std::size_t>(p - 1)]);
  }
  return true;
}

// A link annotation over the text's box. The text reader measures from the top left corner of
// the media box as the page is shown; pages turned by /Rotate are left without links rather
// than given boxes in the wrong place.
void AddLinks(QPDF& pdf, const std::vector<TextLink>& links) {
  const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
  for (const TextLink& link : links) {
    // A link to a page the document does not have is passed over; it does not fail the edit.
    if (link.pageIndex >= pages.size())
      continue;
    QPDFPageObjectHelper page = pages[link.pageIndex];
    // getAttribute also finds a value inherited from the page tree, which a plain key lookup on
    // the page would miss. Whole turns such as 360 count as upright.
    QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
    if (rotate.isInteger() && rotate.getIntValue() % 360 != 0)
      continue;
    const QPDFObjectHandle::Rectangle media = page.getMediaBox(false).getArrayAsRectangle();
    // A PDF rectangle may name either pair of opposite corners, so the left and top edges are
    // worked out rather than read from fixed positions. They are not assumed to be 0 and the page
    // height either, as a media box can start anywhere.
    const double x0 = std::min(media.llx, media.urx);
    const double y1 = std::max(media.lly, media.ury);
    QPDFObjectHandle action = QPDFObjectHandle::newDictionary();
    action.replaceKey("/S", QPDFObjectHandle::newName("/URI"));
    action.replaceKey("/URI", QPDFObjectHandle::newString(link.uri));
    QPDFObjectHandle annot = QPDFObjectHandle::newDictionary();
    annot.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    annot.replaceKey("/Subtype", QPDFObjectHandle::newName("/Link"));
    // PDF's y axis points up while the link's box is measured downwards, so bottom gives the lower
    // edge: with a media box of [0 0 595 842], top 100 and bottom 112 become y from 730 to 742.
    annot.replaceKey("/Rect",
                     QPDFObjectHandle::newFromRectangle(QPDFObjectHandle::Rectangle(
                         x0 + link.left, y1 - link.bottom, x0 + link.right, y1 - link.top)));
    annot.replaceKey("/Border", QPDFObjectHandle::parse("[0 0 0]"));
    annot.replaceKey("/F", QPDFObjectHandle::newInteger(4));  // printed: PDF/A wants it
    annot.replaceKey("/A", action);
    annot.replaceKey("/P", page.getObjectHandle());
    QPDFObjectHandle pageDict = page.getObjectHandle();
    QPDFObjectHandle annots = pageDict.getKey("/Annots");
    // Annotations the page already has are kept; a new array is put in only when there is none.
    // The handle refers to the array itself, so appending below needs no write back to the page.
    if (!annots.isArray()) {
      annots = QPDFObjectHandle::newArray();
      pageDict.replaceKey("/Annots", annots);
    }
    annots.appendItem(pdf.makeIndirectObject(annot));
  }
}

// Sets the information dictionary's entries that are given.
void SetInformation(QPDF& pdf, const DocumentEdits& edits) {
  const std::pair<const char*, const std::string*> entries[] = {{"/Title", &edits.title},
                                                                {"/Author", &edits.author},
                                                                {"/Subject", &edits.subject},
                                                                {"/Keywords", &edits.keywords}};
  QPDFObjectHandle trailer = pdf.getTrailer();
  QPDFObjectHandle info = trailer.getKey("/Info");
  for (const auto& [key, value] : entries) {
    if (value->empty())
      continue;
    // Created only once there is a value to store, so edits without metadata leave the trailer
    // alone. `info` then refers to the new dictionary, and later entries go into the same one.
    if (!info.isDictionary()) {
      info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
      trailer.replaceKey("/Info", info);
    }
    // Takes UTF-8 and picks a PDF text encoding that can hold it; newString would store the raw
    // bytes.
    info.replaceKey(key, QPDFObjectHandle::newUnicodeString(*value));
  }
}

// Warnings about damage that libqpdf can repair are not printed; what it cannot read throws.
// libqpdf reads objects from the file as they are needed, so the input must stay in place until
// the output is written.
void Open(QPDF& pdf, const std::string& path) {
  pdf.setSuppressWarnings(true);
  pdf.processFile(path.c_str());
}

}  // namespace

bool EditDocument(const std::string& in, const std::string& out, const DocumentEdits& edits,
                  std::string& step, std::string& error) {
  // Set ahead of each stage, so that the catch below reports the one that threw.
  step = "reading";
  try {
    QPDF pdf;
    Open(pdf, in);
    // Links first, while the text reader's page numbers are still the document's.
    step = "hyperlinks";
    AddLinks(pdf, edits.links);
    step = "pages";
    // KeepPages has set `error` itself when it refuses, and the writer does not exist yet, so
    // nothing is written to `out`.
    if (!edits.pageRanges.empty() && !KeepPages(pdf, edits.pageRanges, error))
      return false;
    step = "metadata";
    SetInformation(pdf, edits);
    step = "writing";
    QPDFWriter writer(pdf, out.c_str());
    writer.write();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool WriteFinalForm(const std::string& in, const std::string& out, const FinalForm& form,
                    std::string& error) {
  try {
    QPDF pdf;
    Open(pdf, in);
    QPDFWriter writer(pdf, out.c_str());
    if (form.encrypt) {
      const Permissions& p = form.permissions;
      // printHighResolution counts only when printing is allowed at all: with print false and high
      // resolution true the result is still none.
      const qpdf_r3_print_e print = !p.print                ? qpdf_r3p_none
                                    : p.printHighResolution ? qpdf_r3p_full
                                                            : qpdf_r3p_low;
      // An empty owner password would open the file with every right: the user's stands in.
      const std::string& owner =
          form.ownerPassword.empty() ? form.userPassword : form.ownerPassword;
      // The rights are bare bools told apart by position alone, so two swapped ones would compile
      // and grant the wrong right. The last argument has the document's metadata encrypted too.
      writer.setR6EncryptionParameters(form.userPassword.c_str(), owner.c_str(), p.accessibility,
                                       p.copy, p.assemble, p.annotate, p.fillForms, p.modify, print,
                                       true);
    }
    writer.setLinearization(form.linearize);
    writer.write();
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool MergeDocuments(const std::vector<MergePart>& parts, const std::string& out,
                    std::string& error) {
  // The part being read, for the error text. It is cleared after the loop so that a failure in the
  // outline or the writing is not blamed on the last part.
  std::string reading;
  try {
    QPDF merged;
    merged.emptyPDF();
    QPDFPageDocumentHelper mergedPages(merged);
    // The parts stay open until the merged file is written: their streams are read then.
    std::vector<std::unique_ptr<QPDF>> sources;
    std::vector<std::pair<std::string, QPDFObjectHandle>> marks;
    for (const MergePart& part : parts) {
      reading = part.pdf;
      auto source = std::make_unique<QPDF>();
      Open(*source, part.pdf);
      // The page count so far is the index of this part's first page: parts of 3 and 2 pages get
      // bookmarks to indexes 0 and 3.
      const std::size_t before = mergedPages.getAllPages().size();
      for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*source).getAllPages())
        mergedPages.addPage(page, false);
      // Fetched again from the merged document because addPage copies a page that belongs to
      // another file; the source's own handle would be no valid target for a bookmark here.
      const std::vector<QPDFPageObjectHelper> now = mergedPages.getAllPages();
      // A part without pages gets no bookmark, since there is no page of its own to point to.
      if (now.size() > before)
        marks.emplace_back(part.bookmark, now[before].getObjectHandle());
      sources.push_back(std::move(source));
    }
    reading.clear();

    // Made an indirect object before the items, as each of them refers back to it as /Parent.
    QPDFObjectHandle outlines =
        merged.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines >>"));
    std::vector<QPDFObjectHandle> items;
    for (const auto& [title, page] : marks) {
      QPDFObjectHandle item = QPDFObjectHandle::newDictionary();
      item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(title));
      item.replaceKey("/Parent", outlines);
      QPDFObjectHandle dest = QPDFObjectHandle::newArray();
      dest.appendItem(page);
      dest.appendItem(QPDFObjectHandle::newName("/Fit"));
      item.replaceKey("/Dest", dest);
      items.push_back(merged.makeIndirectObject(item));
    }
    // A second pass, because /Next needs the following item to exist already. Of three items the
    // first gets only /Next, the second both links, the last only /Prev.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0)
        items[i].replaceKey("/Prev", items[i - 1]);
      if (i + 1 < items.size())
        items[i].replaceKey("/Next", items[i + 1]);
    }
    // Without bookmarks the outline is not attached to the catalog. The items have no children, so
    // their number is the whole /Count.
    if (!items.empty()) {
      outlines.replaceKey("/First", items.front());
      outlines.replaceKey("/Last", items.back());
      outlines.replaceKey("/Count",
                          QPDFObjectHandle::newInteger(static_cast<long long>(items.size())));
      QPDFObjectHandle root = merged.getRoot();
      root.replaceKey("/Outlines", outlines);
      root.replaceKey("/PageMode", QPDFObjectHandle::newName("/UseOutlines"));
    }
    QPDFWriter writer(merged, out.c_str());
    writer.write();
    return true;
  } catch (const std::exception& e) {
    error = reading.empty() ? e.what() : "cannot read '" + reading + "': " + e.what();
    return false;
  }
}

}  // namespace quillet_host::detail
