// The quick answer to whether a document can go out as it came: read from the file's bytes
// alone (its cross-reference table, trailer, catalog and page tree), without libqpdf, so that a
// long document that needs no layout costs little more than a short one.
//
// The check answers only when it is sure: a document it says passes through is one the full
// check (libqpdf's reading of every page) would pass through too. Whatever it does not read as
// plainly well formed (a cross-reference stream, an incremental update, an encrypted file, a
// value it would have to guess at, a page tree beyond the layout's budgets), and the first page
// that would be laid out again, end it with no answer; the caller then reads the document with
// libqpdf, which decides, repairs or refuses.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "layout/sheet_geometry.h"

namespace quillet_printer {

// The catalog entries a document may have and still go out as it came: what a laid-out copy
// of sheet-sized pages keeps as it is (the info dictionary lives in the trailer). Names, the
// form and the opening action are not among them: the copy may leave out part of them.
inline constexpr std::array<std::string_view, 15> PASSABLE_CATALOG_KEYS = {"/Type",
                                                                           "/Pages",
                                                                           "/OCProperties",
                                                                           "/Metadata",
                                                                           "/Lang",
                                                                           "/MarkInfo",
                                                                           "/Outlines",
                                                                           "/Dests",
                                                                           "/PageLabels",
                                                                           "/StructTreeRoot",
                                                                           "/PageMode",
                                                                           "/PageLayout",
                                                                           "/ViewerPreferences",
                                                                           "/Version",
                                                                           "/Extensions"};

// A raw stream above this size is compressed rather than written as it came, so a document
// that may hold one is not passed through unread.
inline constexpr long long LARGE_RAW_STREAM_BYTES = 64 * 1024;

// The number of pages of `pdf` (a whole file's bytes) when it surely goes out as it came: every
// page is `sheet` (or, with `turnedToo`, the sheet turned) from the origin within `tolerance`
// points, with no crop, turn, unit, annotation or action of its own; the catalog holds only
// PASSABLE_CATALOG_KEYS; no object is large enough to be a large raw stream. Nothing otherwise.
std::optional<long long> PagesPassingThrough(std::string_view pdf, SheetSize sheet, bool turnedToo,
                                             double tolerance);

}  // namespace quillet_printer
