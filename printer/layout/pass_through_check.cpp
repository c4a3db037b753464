#include "layout/pass_through_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "layout/document_limits.h"

namespace quillet_printer {
namespace {

// Where readers look for the end of the file's last cross-reference section.
constexpr std::size_t kTailWindow = 1024;
// Deeper values than this are not read: no page, node or catalog of a plain file nests so.
constexpr int kMaxNesting = 32;

// One value of a PDF object, as far as the check needs it: strings and streams are skipped.
struct Value {
  enum Kind { NONE, NUL, BOOLEAN, NUMBER, NAME, STRING, ARRAY, DICTIONARY, REFERENCE };
  Kind kind = NONE;
  double number = 0;
  bool integer = false;
  std::string_view name;               // with its slash
  std::vector<Value> items;            // an array's items, a dictionary's values
  std::vector<std::string_view> keys;  // a dictionary's keys, in the same order
  std::size_t object = 0;              // a reference's object number

  const Value* Find(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key)
        return &items[i];
    }
    return nullptr;
  }
};

bool IsWhite(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool IsDelimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}

// Reads values from the file's bytes; every read fails rather than guess.
class Reader {
 public:
  explicit Reader(std::string_view pdf) : pdf_(pdf) {}

  std::size_t Position() const { return at_; }
  void Seek(std::size_t at) { at_ = at; }

  // Skips white space and comments.
  void SkipWhite() {
    while (at_ < pdf_.size()) {
      if (IsWhite(pdf_[at_])) {
        ++at_;
      } else if (pdf_[at_] == '%') {
        while (at_ < pdf_.size() && pdf_[at_] != '\n' && pdf_[at_] != '\r')
          ++at_;
      } else {
        return;
      }
    }
  }

  // Takes `word` when it comes next, as a whole token.
  bool Keyword(std::string_view word) {
    SkipWhite();
    if (pdf_.substr(at_, word.size()) != word)
      return false;
    const std::size_t end = at_ + word.size();
    if (end < pdf_.size() && !IsWhite(pdf_[end]) && !IsDelimiter(pdf_[end]))
      return false;
    at_ = end;
    return true;
  }

  // Takes an unsigned integer that comes next.
  bool Unsigned(std::size_t& value) {
    SkipWhite();
    const char* begin = pdf_.data() + at_;
    const auto [end, ec] = std::from_chars(begin, pdf_.data() + pdf_.size(), value);
    if (ec != std::errc() || end == begin)
      return false;
    at_ += static_cast<std::size_t>(end - begin);
    return true;
  }

  // Reads one value; false on anything it does not read plainly.
  bool Read(Value& value, int depth = 0) {
    SkipWhite();
    if (at_ >= pdf_.size() || depth > kMaxNesting)
      return false;
    const char c = pdf_[at_];
    if (c == '/')
      return ReadName(value);
    if (c == '[')
      return ReadArray(value, depth);
    if (c == '<' && pdf_.substr(at_, 2) == "<<")
      return ReadDictionary(value, depth);
    if (c == '<')
      return SkipHexString(value);
    if (c == '(')
      return SkipString(value);
    if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))
      return ReadNumberOrReference(value);
    if (Keyword("null")) {
      value.kind = Value::NUL;
      return true;
    }
    if (Keyword("true") || Keyword("false")) {
      value.kind = Value::BOOLEAN;
      return true;
    }
    return false;
  }

 private:
  bool ReadName(Value& value) {
    const std::size_t begin = at_++;
    while (at_ < pdf_.size() && !IsWhite(pdf_[at_]) && !IsDelimiter(pdf_[at_]))
      ++at_;
    value.kind = Value::NAME;
    value.name = pdf_.substr(begin, at_ - begin);
    // A name spelled with escapes may mean any other: not read here.
    return value.name.find('#') == std::string_view::npos;
  }

  bool ReadArray(Value& value, int depth) {
    ++at_;
    value.kind = Value::ARRAY;
    for (;;) {
      SkipWhite();
      if (at_ >= pdf_.size())
        return false;
      if (pdf_[at_] == ']') {
        ++at_;
        return true;
      }
      value.items.emplace_back();
      if (!Read(value.items.back(), depth + 1))
        return false;
    }
  }

  bool ReadDictionary(Value& value, int depth) {
    at_ += 2;
    value.kind = Value::DICTIONARY;
    for (;;) {
      SkipWhite();
      if (pdf_.substr(at_, 2) == ">>") {
        at_ += 2;
        return true;
      }
      Value key;
      if (at_ >= pdf_.size() || pdf_[at_] != '/' || !ReadName(key))
        return false;
      // libqpdf warns of a key given twice: such a file is not plain.
      if (value.Find(key.name) != nullptr)
        return false;
      value.keys.push_back(key.name);
      value.items.emplace_back();
      if (!Read(value.items.back(), depth + 1))
        return false;
    }
  }

  bool SkipHexString(Value& value) {
    const std::size_t end = pdf_.find('>', at_);
    if (end == std::string_view::npos)
      return false;
    at_ = end + 1;
    value.kind = Value::STRING;
    return true;
  }

  bool SkipString(Value& value) {
    int open = 0;
    while (at_ < pdf_.size()) {
      const char c = pdf_[at_++];
      if (c == '\\') {
        ++at_;
      } else if (c == '(') {
        ++open;
      } else if (c == ')' && --open == 0) {
        value.kind = Value::STRING;
        return at_ <= pdf_.size();
      }
    }
    return false;
  }

  bool ReadNumberOrReference(Value& value) {
    const bool unsignedInteger = pdf_[at_] >= '0' && pdf_[at_] <= '9';
    if (!ReadNumber(value))
      return false;
    if (!unsignedInteger || !value.integer)
      return true;
    // "n g R": two unsigned integers and the keyword.
    Reader ahead(pdf_);
    ahead.Seek(at_);
    std::size_t generation = 0;
    if (ahead.Unsigned(generation) && ahead.Keyword("R")) {
      value.kind = Value::REFERENCE;
      value.object = static_cast<std::size_t>(value.number);
      at_ = ahead.Position();
      return generation == 0;  // a generation other than 0 is left to libqpdf
    }
    return true;
  }

  bool ReadNumber(Value& value) {
    const std::size_t begin = at_;
    std::size_t digits = 0;
    bool point = false;
    if (pdf_[at_] == '+' || pdf_[at_] == '-')
      ++at_;
    while (at_ < pdf_.size()) {
      const char c = pdf_[at_];
      if (c >= '0' && c <= '9') {
        ++digits;
      } else if (c == '.' && !point) {
        point = true;
      } else {
        break;
      }
      ++at_;
    }
    if (digits == 0 || digits > 15 ||
        (at_ < pdf_.size() && !IsWhite(pdf_[at_]) && !IsDelimiter(pdf_[at_]))) {
      return false;
    }
    std::string text(pdf_.substr(begin, at_ - begin));
    if (text.front() == '+')
      text.erase(0, 1);
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size())
      return false;
    value.kind = Value::NUMBER;
    value.number = number;
    value.integer = !point;
    return true;
  }

  std::string_view pdf_;
  std::size_t at_ = 0;
};

// The file's objects by number, read from its one cross-reference table.
class Objects {
 public:
  explicit Objects(std::string_view pdf) : pdf_(pdf) {}

  // Reads the table at the end of the file and its trailer; false unless both are plain (one
  // table, no update before it, entries as the format writes them).
  bool ReadTable(Value& trailer) {
    const std::size_t tail = pdf_.size() > kTailWindow ? pdf_.size() - kTailWindow : 0;
    const std::size_t mark = pdf_.rfind("startxref");
    if (mark == std::string_view::npos || mark < tail)
      return false;
    Reader reader(pdf_);
    reader.Seek(mark + 9);
    std::size_t table = 0;
    if (!reader.Unsigned(table) || table >= pdf_.size())
      return false;
    if (pdf_.substr(table, 4) != "xref")
      return false;
    reader.Seek(table + 4);
    for (;;) {
      std::size_t first = 0, count = 0;
      const std::size_t before = reader.Position();
      if (!reader.Unsigned(first)) {
        reader.Seek(before);
        break;
      }
      if (!reader.Unsigned(count) || !ReadEntries(reader, first, count))
        return false;
    }
    if (!reader.Keyword("trailer") || !reader.Read(trailer) || trailer.kind != Value::DICTIONARY ||
        trailer.Find("/Prev") != nullptr || trailer.Find("/XRefStm") != nullptr ||
        trailer.Find("/Encrypt") != nullptr) {
      return false;
    }
    const Value* size = trailer.Find("/Size");
    return size != nullptr && size->integer && size->number == static_cast<double>(offsets_.size());
  }

  // Reads object `number` (a plain object, not a stream); false when it is not one.
  bool Read(std::size_t number, Value& value) const {
    if (number >= offsets_.size() || offsets_[number] == 0)
      return false;
    Reader reader(pdf_);
    reader.Seek(offsets_[number]);
    std::size_t object = 0, generation = 0;
    return reader.Unsigned(object) && object == number && reader.Unsigned(generation) &&
           generation == 0 && reader.Keyword("obj") && reader.Read(value) &&
           reader.Keyword("endobj");
  }

  // A value, or the object it refers to.
  bool Resolve(const Value& value, Value& resolved) const {
    if (value.kind != Value::REFERENCE) {
      resolved = value;
      return true;
    }
    return Read(value.object, resolved);
  }

  // Whether some object may be a stream stored raw and larger than a large raw stream: only
  // an object that spans more than that many bytes, up to the next one or the end of the file,
  // can be one, and only those are read (a long page tree's root spans as many, for one).
  bool AnyLargeRawStream() const {
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // offset, object number
    starts.reserve(offsets_.size() + 1);
    for (std::size_t number = 0; number < offsets_.size(); ++number) {
      if (offsets_[number] != 0)
        starts.emplace_back(offsets_[number], number);
    }
    if (!std::is_sorted(starts.begin(), starts.end()))
      std::sort(starts.begin(), starts.end());
    starts.emplace_back(pdf_.size(), 0);
    for (std::size_t i = 1; i < starts.size(); ++i) {
      if (starts[i].first - starts[i - 1].first >
              static_cast<std::size_t>(LARGE_RAW_STREAM_BYTES) &&
          MayBeLargeRawStream(starts[i - 1].second))
        return true;
    }
    return false;
  }

  std::size_t Count() const { return offsets_.size(); }

 private:
  // Whether object `number` is not plainly an object other than a raw stream of up to a large
  // raw stream's bytes.
  bool MayBeLargeRawStream(std::size_t number) const {
    Reader reader(pdf_);
    reader.Seek(offsets_[number]);
    std::size_t object = 0, generation = 0;
    Value value;
    if (!reader.Unsigned(object) || object != number || !reader.Unsigned(generation) ||
        !reader.Keyword("obj") || !reader.Read(value))
      return true;
    if (reader.Keyword("endobj"))
      return false;
    if (value.kind != Value::DICTIONARY || !reader.Keyword("stream"))
      return true;
    const Value* filter = value.Find("/Filter");
    if (filter != nullptr && filter->kind != Value::NUL &&
        !(filter->kind == Value::ARRAY && filter->items.empty()))
      return false;
    Value length;
    return value.Find("/Length") == nullptr || !Resolve(*value.Find("/Length"), length) ||
           length.kind != Value::NUMBER || length.number > LARGE_RAW_STREAM_BYTES;
  }

  // Reads `count` entries of 20 bytes for the objects from `first`.
  bool ReadEntries(Reader& reader, std::size_t first, std::size_t count) {
    reader.SkipWhite();
    std::size_t at = reader.Position();
    if (count > (pdf_.size() - at) / 20 || first != offsets_.size())
      return false;  // sections out of order or overlapping are left to libqpdf
    offsets_.resize(first + count, 0);
    for (std::size_t i = 0; i < count; ++i, at += 20) {
      const std::string_view entry = pdf_.substr(at, 20);
      std::size_t offset = 0, generation = 0;
      const auto [end1, ec1] = std::from_chars(entry.data(), entry.data() + 10, offset);
      const auto [end2, ec2] = std::from_chars(entry.data() + 11, entry.data() + 16, generation);
      const std::string_view eol = entry.substr(18, 2);
      if (ec1 != std::errc() || end1 != entry.data() + 10 || ec2 != std::errc() ||
          end2 != entry.data() + 16 || entry[10] != ' ' || entry[16] != ' ' ||
          (eol != " \n" && eol != "\r\n" && eol != " \r")) {
        return false;
      }
      if (entry[17] == 'n') {
        if (generation != 0 || offset == 0 || offset >= pdf_.size())
          return false;
        offsets_[first + i] = offset;
      } else if (entry[17] != 'f') {
        return false;
      }
    }
    reader.Seek(at);
    return true;
  }

  std::string_view pdf_;
  std::vector<std::size_t> offsets_;  // 0 for a free entry
};

// Whether a dictionary's /Type is `type`.
bool IsNamed(const Value& dictionary, std::string_view type) {
  const Value* given = dictionary.Find("/Type");
  return given != nullptr && given->kind == Value::NAME && given->name == type;
}

// A rectangle of four numbers, or nothing.
bool ReadRectangle(const Value& value, double (&r)[4]) {
  if (value.kind != Value::ARRAY || value.items.size() != 4)
    return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (value.items[i].kind != Value::NUMBER)
      return false;
    r[i] = value.items[i].number;
  }
  return true;
}

// What a page takes from the nodes above it.
struct Inherited {
  const Value* mediaBox = nullptr;
  const Value* cropBox = nullptr;
  const Value* rotate = nullptr;
};

// Whether a page of these attributes is `sheet`, shown as it is, with nothing a laid-out copy
// would move or leave out.
bool PageIsTheSheet(const Value& page, const Inherited& inherited, SheetSize sheet,
                    double tolerance) {
  double media[4], crop[4];
  if (inherited.mediaBox == nullptr || !ReadRectangle(*inherited.mediaBox, media))
    return false;
  const double llx = std::min(media[0], media[2]), lly = std::min(media[1], media[3]);
  const double urx = std::max(media[0], media[2]), ury = std::max(media[1], media[3]);
  if (std::abs(llx) > tolerance || std::abs(lly) > tolerance ||
      std::abs(urx - llx - sheet.width) > tolerance ||
      std::abs(ury - lly - sheet.height) > tolerance) {
    return false;
  }
  if (inherited.cropBox != nullptr) {
    if (!ReadRectangle(*inherited.cropBox, crop))
      return false;
    const double c[4] = {std::min(crop[0], crop[2]), std::min(crop[1], crop[3]),
                         std::max(crop[0], crop[2]), std::max(crop[1], crop[3])};
    const double m[4] = {llx, lly, urx, ury};
    for (int i = 0; i < 4; ++i) {
      if (std::abs(c[i] - m[i]) > tolerance)
        return false;
    }
  }
  if (inherited.rotate != nullptr &&
      (inherited.rotate->kind != Value::NUMBER || !inherited.rotate->integer ||
       std::fmod(inherited.rotate->number, 360.0) != 0)) {
    return false;
  }
  const Value* annotations = page.Find("/Annots");
  if (annotations != nullptr &&
      !(annotations->kind == Value::ARRAY && annotations->items.empty()) &&
      annotations->kind != Value::NUL) {
    return false;
  }
  return page.Find("/UserUnit") == nullptr && page.Find("/AA") == nullptr;
}

// A node's value for `key`, resolved into `storage`, or what it inherited.
bool Attribute(const Objects& objects, const Value& node, std::string_view key,
               const Value* inherited, Value& storage, const Value*& result) {
  result = inherited;
  const Value* own = node.Find(key);
  if (own == nullptr)
    return true;
  if (!objects.Resolve(*own, storage))
    return false;
  result = &storage;
  return true;
}

// Walks the page tree from `root`, without recursion; the number of its pages when every one
// is the sheet.
std::optional<long long> WalkPages(const Objects& objects, std::size_t root, SheetSize sheet,
                                   bool turnedToo, double tolerance) {
  // A node on the walk: its dictionary, the attributes it passes on, its next kid. Each level's
  // values are stored in the level itself, which the ones below point into.
  struct Level {
    Value node, media, crop, rotate;
    Inherited passed;
    std::size_t number = 0;  // the node's object number
    std::size_t next = 0;
  };
  std::vector<std::unique_ptr<Level>> path;
  std::vector<bool> met(objects.Count(), false);
  long long pages = 0;

  const auto enter = [&](std::size_t number, Value node, const Inherited& above) {
    if (number >= met.size() || met[number] ||
        path.size() >= static_cast<std::size_t>(MAX_PAGE_TREE_DEPTH))
      return false;  // a loop, a page met twice, or a tree too deep: for libqpdf to judge
    met[number] = true;
    auto level = std::make_unique<Level>();
    level->node = std::move(node);
    level->number = number;
    Level& l = *level;
    if (!Attribute(objects, l.node, "/MediaBox", above.mediaBox, l.media, l.passed.mediaBox) ||
        !Attribute(objects, l.node, "/CropBox", above.cropBox, l.crop, l.passed.cropBox) ||
        !Attribute(objects, l.node, "/Rotate", above.rotate, l.rotate, l.passed.rotate)) {
      return false;
    }
    path.push_back(std::move(level));
    return true;
  };

  Value node;
  if (!objects.Read(root, node) || node.kind != Value::DICTIONARY || !IsNamed(node, "/Pages") ||
      !enter(root, node, {}))
    return std::nullopt;
  // The root's count, kept: the root's level goes when the walk ends.
  const Value* rootCount = path.back()->node.Find("/Count");
  if (rootCount == nullptr || !rootCount->integer ||
      rootCount->number > static_cast<double>(MAX_PAGES))
    return std::nullopt;
  const double count = rootCount->number;
  const SheetSize turned{sheet.height, sheet.width};
  while (!path.empty()) {
    Level& level = *path.back();
    const Value* kids = level.node.Find("/Kids");
    if (kids == nullptr) {
      // A page: libqpdf makes one of whatever is not an inner node, but warns when it is not
      // marked as one.
      if (path.size() == 1 || !IsNamed(level.node, "/Page") ||
          !(PageIsTheSheet(level.node, level.passed, sheet, tolerance) ||
            (turnedToo && PageIsTheSheet(level.node, level.passed, turned, tolerance))) ||
          ++pages > MAX_PAGES) {
        return std::nullopt;
      }
      path.pop_back();
      continue;
    }
    if (kids->kind != Value::ARRAY)
      return std::nullopt;
    if (level.next >= kids->items.size()) {
      path.pop_back();
      continue;
    }
    const Value& kid = kids->items[level.next++];
    Value child;
    if (kid.kind != Value::REFERENCE || !objects.Read(kid.object, child) ||
        child.kind != Value::DICTIONARY)
      return std::nullopt;
    // What a page inherits is read through its /Parent: it must be the node that holds it.
    const Value* parent = child.Find("/Parent");
    if (parent == nullptr || parent->kind != Value::REFERENCE || parent->object != level.number ||
        !enter(kid.object, std::move(child), level.passed))
      return std::nullopt;
  }
  if (pages == 0 || static_cast<double>(pages) != count)
    return std::nullopt;
  return pages;
}

}  // namespace

std::optional<long long> PagesPassingThrough(std::string_view pdf, SheetSize sheet, bool turnedToo,
                                             double tolerance) {
  // libqpdf counts offsets from the header; a file with bytes before it is left to libqpdf.
  if (pdf.substr(0, 5) != "%PDF-")
    return std::nullopt;
  Objects objects(pdf);
  Value trailer, catalog;
  if (!objects.ReadTable(trailer))
    return std::nullopt;
  const Value* root = trailer.Find("/Root");
  if (root == nullptr || root->kind != Value::REFERENCE || !objects.Read(root->object, catalog) ||
      catalog.kind != Value::DICTIONARY || !IsNamed(catalog, "/Catalog")) {
    return std::nullopt;
  }
  for (std::string_view key : catalog.keys) {
    if (std::find(PASSABLE_CATALOG_KEYS.begin(), PASSABLE_CATALOG_KEYS.end(), key) ==
        PASSABLE_CATALOG_KEYS.end()) {
      return std::nullopt;
    }
  }
  const Value* pages = catalog.Find("/Pages");
  if (pages == nullptr || pages->kind != Value::REFERENCE || objects.AnyLargeRawStream())
    return std::nullopt;
  return WalkPages(objects, pages->object, sheet, turnedToo, tolerance);
}

}  // namespace quillet_printer
