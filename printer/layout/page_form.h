// A page made into a form XObject of its own document, for a sheet to draw, without decoding
// what the page draws when it need not: a page with one content stream gives the form a copy of
// that stream as it is stored (its filters kept, its bytes copied when the PDF is written); the
// contents of a page with several are joined into the form's one stream as the PDF is written,
// decoded in pieces and counted against the document's budget (DecodedBytes), never held whole.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "layout/document_budget.h"

namespace quillet_printer {

// The form of `page`: its contents, resources and transparency group; the caller sets /BBox and
// /Matrix. `budget` must outlive the writing of the document.
QPDFObjectHandle PageForm(QPDFPageObjectHelper& page, DecodedBytes& budget);

}  // namespace quillet_printer
