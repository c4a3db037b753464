// What makes a laid-out document more than the picture of its pages: the annotations (links,
// form fields and their appearances, notes), the destinations that outlines, named destinations,
// links and the opening action point at, and the catalog's document-level entries (outlines,
// names, page labels, form, XMP metadata, language, structure tree, viewer settings).
//
// The layout turns each sheet's first page object into the sheet itself, so that every reference
// to that page anywhere in the document already names its sheet; what is left to do here is to
// move each page's annotations by the page's placement, to point destinations at the right sheet
// and place on it, and to keep what the catalog describes.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <set>
#include <vector>

namespace quillet_printer {

// Where a source page went: the sheet that holds it, the matrix from the page's user space to
// the sheet's, and the part of the sheet its drawing is clipped to.
struct PagePlacement {
  QPDFObjectHandle sheet;
  QPDFMatrix matrix;
  QPDFObjectHandle::Rectangle clip;
};

// Moves the annotations of `page` (its /Annots, read before the page object becomes a sheet) by
// its placement, in place, and appends them to `onSheet`: rectangles, points and appearance
// matrices follow the page, /P names the sheet. An annotation wholly outside the clip is left
// out, since nothing of its page shows there; one that another page already took (a damaged
// file may share one) is taken once. Fields keep their widgets, which stay the same objects.
void MoveAnnotations(QPDFObjectHandle annotations, const PagePlacement& placement,
                     std::set<QPDFObjGen>& taken, std::vector<QPDFObjectHandle>& onSheet);

// Points every destination reachable from `roots` (outlines, named destinations, the opening
// action, the moved annotations' links and actions) that names a page of `placements` at that
// page's sheet, with its coordinates moved like the page. Each destination is changed once.
void RemapDestinations(const std::vector<QPDFObjectHandle>& roots,
                       const std::map<QPDFObjGen, PagePlacement>& placements);

// The catalog of the laid-out document, over `pages`: the source catalog's document-level
// entries that stay true of the sheets. Page labels and the structure tree only when the pages
// keep a one-to-one order (`oneToOne`); no document-level scripts.
QPDFObjectHandle CarriedCatalog(QPDFObjectHandle source, QPDFObjectHandle pages, bool oneToOne);

// The catalog's entries RemapDestinations starts from.
std::vector<QPDFObjectHandle> DestinationRoots(QPDFObjectHandle catalog);

}  // namespace quillet_printer
