#include "layout/carried_structure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

namespace quillet_printer {
namespace {

using Rectangle = QPDFObjectHandle::Rectangle;

// The catalog entries that describe the document rather than its pages' order, and stay true of
// the sheets once destinations follow the pages.
constexpr std::array<const char*, 12> kDocumentEntries = {
    "/OCProperties",      "/Outlines", "/Dests",      "/AcroForm", "/Metadata", "/Lang",
    "/ViewerPreferences", "/PageMode", "/PageLayout", "/AF",       "/Version",  "/Extensions"};
// Those that count pages one by one: page labels, and the structure tree with its marks.
constexpr std::array<const char*, 3> kPageOrderEntries = {"/PageLabels", "/StructTreeRoot",
                                                          "/MarkInfo"};
// Annotation entries that hold points of the page, x y pairs.
constexpr std::array<const char*, 4> kPointEntries = {"/QuadPoints", "/L", "/Vertices", "/CL"};
constexpr std::array<const char*, 8> kDestinationKinds = {"/XYZ",  "/Fit",  "/FitH",  "/FitV",
                                                          "/FitR", "/FitB", "/FitBH", "/FitBV"};

bool Overlaps(const Rectangle& a, const Rectangle& b) {
  return a.llx < b.urx && b.llx < a.urx && a.lly < b.ury && b.lly < a.ury;
}

// Moves an array of x y pairs in place; an entry that is not all numbers is left as it is.
void MovePoints(QPDFObjectHandle points, const QPDFMatrix& matrix) {
  if (!points.isArray() || points.getArrayNItems() % 2 != 0)
    return;
  std::vector<QPDFObjectHandle> items = points.getArrayAsVector();
  if (!std::all_of(items.begin(), items.end(),
                   [](QPDFObjectHandle item) { return item.isNumber(); }))
    return;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    double x = 0, y = 0;
    matrix.transform(items[i].getNumericValue(), items[i + 1].getNumericValue(), x, y);
    points.setArrayItem(static_cast<int>(i), QPDFObjectHandle::newReal(x, 4));
    points.setArrayItem(static_cast<int>(i + 1), QPDFObjectHandle::newReal(y, 4));
  }
}

// A copy of an appearance stream drawn through `matrix` after its own /Matrix. A copy, since
// appearances are often shared (every check box of a form may use the same two).
QPDFObjectHandle MovedAppearance(QPDFObjectHandle stream, const QPDFMatrix& matrix) {
  QPDFObjectHandle copy = stream.copyStream();
  QPDFObjectHandle dict = copy.getDict();
  QPDFObjectHandle own = dict.getKey("/Matrix");
  QPDFMatrix combined = own.isMatrix() ? QPDFMatrix(own.getArrayAsMatrix()) : QPDFMatrix();
  combined.concat(matrix);
  dict.replaceKey("/Matrix", QPDFObjectHandle::newFromMatrix(combined));
  return copy;
}

// Gives the annotation an appearance dictionary of its own whose streams are moved copies.
void MoveAppearances(QPDFObjectHandle annotation, const QPDFMatrix& matrix) {
  QPDFObjectHandle appearances = annotation.getKey("/AP");
  if (!appearances.isDictionary())
    return;
  QPDFObjectHandle own = QPDFObjectHandle::newDictionary();
  for (auto [kind, entry] : appearances.ditems()) {
    if (entry.isStream()) {
      own.replaceKey(kind, MovedAppearance(entry, matrix));
    } else if (entry.isDictionary()) {
      QPDFObjectHandle states = QPDFObjectHandle::newDictionary();
      for (auto [state, stream] : entry.ditems())
        states.replaceKey(state, stream.isStream() ? MovedAppearance(stream, matrix) : stream);
      own.replaceKey(kind, states);
    } else {
      own.replaceKey(kind, entry);
    }
  }
  annotation.replaceKey("/AP", own);
}

// The number at `index` of an array, if there is one.
std::optional<double> NumberAt(QPDFObjectHandle array, int index) {
  QPDFObjectHandle item = array.getArrayItem(index);
  if (index >= array.getArrayNItems() || !item.isNumber())
    return std::nullopt;
  return item.getNumericValue();
}

void SetNumberAt(QPDFObjectHandle array, int index, std::optional<double> value) {
  if (index < array.getArrayNItems())
    array.setArrayItem(index,
                       value ? QPDFObjectHandle::newReal(*value, 4) : QPDFObjectHandle::newNull());
}

// The placement of the page a destination array names, or null when it names none of them.
const PagePlacement* DestinationPage(QPDFObjectHandle array,
                                     const std::map<QPDFObjGen, PagePlacement>& placements) {
  if (array.getArrayNItems() < 2)
    return nullptr;
  QPDFObjectHandle page = array.getArrayItem(0);
  QPDFObjectHandle kind = array.getArrayItem(1);
  if (!page.isIndirect() || !kind.isName() ||
      std::find(kDestinationKinds.begin(), kDestinationKinds.end(), kind.getName()) ==
          kDestinationKinds.end()) {
    return nullptr;
  }
  const auto found = placements.find(page.getObjGen());
  return found == placements.end() ? nullptr : &found->second;
}

// Points a destination at the sheet and moves its coordinates like the page. A page turned on
// its sheet turns the destination too: a top becomes a left, a fit of the width one of the
// height. An unknown coordinate (null: keep the viewer's) stays unknown.
void MoveDestination(QPDFObjectHandle destination, const PagePlacement& placement) {
  const QPDFMatrix& m = placement.matrix;
  const bool turned = std::abs(m.a) < std::abs(m.b);
  const auto sheetX = [&](std::optional<double> x, std::optional<double> y) {
    if (turned)
      return y ? std::optional<double>(m.c * *y + m.e) : std::nullopt;
    return x ? std::optional<double>(m.a * *x + m.e) : std::nullopt;
  };
  const auto sheetY = [&](std::optional<double> x, std::optional<double> y) {
    if (turned)
      return x ? std::optional<double>(m.b * *x + m.f) : std::nullopt;
    return y ? std::optional<double>(m.d * *y + m.f) : std::nullopt;
  };
  destination.setArrayItem(0, placement.sheet);
  const std::string kind = destination.getArrayItem(1).getName();
  const auto rename = [&](const char* name) {
    destination.setArrayItem(1, QPDFObjectHandle::newName(name));
  };
  if (kind == "/XYZ") {
    const std::optional<double> left = NumberAt(destination, 2), top = NumberAt(destination, 3);
    SetNumberAt(destination, 2, sheetX(left, top));
    SetNumberAt(destination, 3, sheetY(left, top));
  } else if (kind == "/FitH" || kind == "/FitBH") {
    const std::optional<double> top = NumberAt(destination, 2);
    if (turned)
      rename(kind == "/FitH" ? "/FitV" : "/FitBV");
    SetNumberAt(destination, 2, turned ? sheetX(std::nullopt, top) : sheetY(std::nullopt, top));
  } else if (kind == "/FitV" || kind == "/FitBV") {
    const std::optional<double> left = NumberAt(destination, 2);
    if (turned)
      rename(kind == "/FitV" ? "/FitH" : "/FitBH");
    SetNumberAt(destination, 2, turned ? sheetY(left, std::nullopt) : sheetX(left, std::nullopt));
  } else if (kind == "/FitR") {
    std::array<std::optional<double>, 4> r = {NumberAt(destination, 2), NumberAt(destination, 3),
                                              NumberAt(destination, 4), NumberAt(destination, 5)};
    if (std::all_of(r.begin(), r.end(), [](auto& v) { return v.has_value(); })) {
      const Rectangle moved = m.transformRectangle(Rectangle(*r[0], *r[1], *r[2], *r[3]));
      SetNumberAt(destination, 2, moved.llx);
      SetNumberAt(destination, 3, moved.lly);
      SetNumberAt(destination, 4, moved.urx);
      SetNumberAt(destination, 5, moved.ury);
    }
  }
}

bool IsPage(QPDFObjectHandle dict) {
  QPDFObjectHandle type = dict.getKey("/Type");
  return type.isName() && type.getName() == "/Page";
}

// Whether an opening action only goes somewhere in the document (no script, no launch).
bool OnlyGoesToAPlace(QPDFObjectHandle action) {
  if (action.isArray())
    return true;
  if (!action.isDictionary())
    return false;
  QPDFObjectHandle kind = action.getKey("/S");
  return kind.isName() && kind.getName() == "/GoTo" && !action.hasKey("/Next");
}

}  // namespace

void MoveAnnotations(QPDFObjectHandle annotations, const PagePlacement& placement,
                     std::set<QPDFObjGen>& taken, std::vector<QPDFObjectHandle>& onSheet) {
  if (!annotations.isArray())
    return;
  for (QPDFObjectHandle annotation : annotations.getArrayAsVector()) {
    if (!annotation.isDictionary() || !annotation.getKey("/Rect").isRectangle())
      continue;
    if (annotation.isIndirect() && !taken.insert(annotation.getObjGen()).second)
      continue;
    const Rectangle moved =
        placement.matrix.transformRectangle(annotation.getKey("/Rect").getArrayAsRectangle());
    if (!Overlaps(moved, placement.clip))
      continue;
    annotation.replaceKey("/Rect", QPDFObjectHandle::newFromRectangle(moved));
    for (const char* key : kPointEntries)
      MovePoints(annotation.getKey(key), placement.matrix);
    QPDFObjectHandle ink = annotation.getKey("/InkList");
    if (ink.isArray()) {
      for (QPDFObjectHandle stroke : ink.getArrayAsVector())
        MovePoints(stroke, placement.matrix);
    }
    MoveAppearances(annotation, placement.matrix);
    annotation.replaceKey("/P", placement.sheet);
    onSheet.push_back(annotation);
  }
}

void RemapDestinations(const std::vector<QPDFObjectHandle>& roots,
                       const std::map<QPDFObjGen, PagePlacement>& placements) {
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> pending(roots.begin(), roots.end());
  while (!pending.empty()) {
    QPDFObjectHandle object = pending.back();
    pending.pop_back();
    if (object.isIndirect() && !seen.insert(object.getObjGen()).second)
      continue;
    const auto follow = [&pending](QPDFObjectHandle item) {
      if (item.isArray() || item.isDictionary())
        pending.push_back(item);
    };
    if (object.isArray()) {
      if (const PagePlacement* placement = DestinationPage(object, placements)) {
        MoveDestination(object, *placement);
        continue;
      }
      for (QPDFObjectHandle item : object.getArrayAsVector())
        follow(item);
    } else if (object.isDictionary() && !IsPage(object)) {
      // Upward links lead back to what is walked already, or to the pages.
      for (auto [key, value] : object.ditems()) {
        if (key != "/Parent" && key != "/P" && key != "/Prev")
          follow(value);
      }
    }
  }
}

QPDFObjectHandle CarriedCatalog(QPDFObjectHandle source, QPDFObjectHandle pages, bool oneToOne) {
  QPDFObjectHandle catalog = QPDFObjectHandle::newDictionary();
  catalog.replaceKey("/Type", QPDFObjectHandle::newName("/Catalog"));
  catalog.replaceKey("/Pages", pages);
  const auto carry = [&](const char* key) {
    QPDFObjectHandle value = source.getKey(key);
    if (!value.isNull())
      catalog.replaceKey(key, value);
  };
  for (const char* key : kDocumentEntries)
    carry(key);
  if (oneToOne) {
    for (const char* key : kPageOrderEntries)
      carry(key);
  }
  QPDFObjectHandle names = source.getKey("/Names");
  if (names.isDictionary()) {
    QPDFObjectHandle kept = names.unsafeShallowCopy();
    kept.removeKey("/JavaScript");
    catalog.replaceKey("/Names", kept);
  }
  if (OnlyGoesToAPlace(source.getKey("/OpenAction")))
    carry("/OpenAction");
  return catalog;
}

std::vector<QPDFObjectHandle> DestinationRoots(QPDFObjectHandle catalog) {
  std::vector<QPDFObjectHandle> roots;
  for (const char* key : {"/Outlines", "/Dests", "/Names", "/OpenAction"}) {
    QPDFObjectHandle value = catalog.getKey(key);
    if (!value.isNull())
      roots.push_back(value);
  }
  return roots;
}

}  // namespace quillet_printer
