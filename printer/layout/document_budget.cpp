#include "layout/document_budget.h"

#include <qpdf/Constants.h>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <set>

namespace quillet_printer {
namespace {

// Thrown by Measure's pipeline to stop decoding at the budget.
struct StopDecoding {};

// Counts the bytes written to it; stops the decoding once they pass the limit.
class Measure : public Pipeline {
 public:
  explicit Measure(long long limit) : Pipeline("measure", nullptr), limit_(limit) {}
  void write(unsigned char const*, size_t len) override {
    size_ += static_cast<long long>(len);
    if (size_ > limit_)
      throw StopDecoding{};
  }
  void finish() override {}
  bool Over() const { return size_ > limit_; }

 private:
  long long limit_;
  long long size_ = 0;
};

// Whether `stream` decodes, as libqpdf decodes it for its own use, to more than `limit` bytes. It
// is decoded in pieces and no further than the limit; a stream that cannot be decoded is left to
// libqpdf.
bool DecodesBeyond(QPDFObjectHandle stream, long long limit) {
  Measure measure(limit);
  try {
    stream.pipeStreamData(&measure, 0, qpdf_dl_specialized, true, false);
  } catch (const StopDecoding&) {
  } catch (const std::exception&) {
    // Damaged data: libqpdf says so when it reads the stream itself.
  }
  return measure.Over();
}

std::string Mebibytes(long long bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

bool PageTreeWithinBudget(QPDF& document, std::string& reason) {
  QPDFObjectHandle root = document.getRoot().getKey("/Pages");
  if (!root.isDictionary())
    return true;
  QPDFObjectHandle claimed = root.getKey("/Count");
  long long pages = claimed.isInteger() ? claimed.getIntValue() : 0;
  // Each level of the walk: a node's kids and the next one to visit.
  struct Level {
    QPDFObjectHandle kids;
    int next = 0;
  };
  std::vector<Level> path;
  std::set<QPDFObjGen> nodes;  // every inner node met, so that none is walked twice
  const auto enter = [&](QPDFObjectHandle node) {
    if (node.isIndirect() && !nodes.insert(node.getObjGen()).second)
      return;  // met before: a loop, which libqpdf refuses
    QPDFObjectHandle kids = node.getKey("/Kids");
    path.push_back({kids.isArray() ? kids : QPDFObjectHandle::newArray()});
  };
  if (pages <= MAX_PAGES) {
    pages = 0;
    enter(root);
  }
  while (!path.empty() && pages <= MAX_PAGES) {
    Level& level = path.back();
    if (level.next >= level.kids.getArrayNItems()) {
      path.pop_back();
      continue;
    }
    QPDFObjectHandle kid = level.kids.getArrayItem(level.next++);
    if (!kid.isDictionary() || !kid.hasKey("/Kids")) {
      ++pages;  // libqpdf makes a page of whatever is not an inner node
    } else if (path.size() >= static_cast<std::size_t>(MAX_PAGE_TREE_DEPTH)) {
      reason = "The PDF's page tree is nested more than " + std::to_string(MAX_PAGE_TREE_DEPTH) +
               " levels deep, the most it may be.";
      return false;
    } else {
      enter(kid);
    }
  }
  if (pages > MAX_PAGES) {
    reason = "The PDF has more than " + std::to_string(MAX_PAGES) +
             " pages, the most a document may have.";
    return false;
  }
  return true;
}

bool ObjectStreamsWithinBudget(QPDF& document, std::string& reason) {
  std::set<int> streams;
  for (const auto& [object, entry] : document.getXRefTable()) {
    if (entry.getType() == 2)
      streams.insert(entry.getObjStreamNumber());
  }
  for (const int number : streams) {
    QPDFObjectHandle stream = document.getObjectByID(number, 0);
    if (stream.isStream() && DecodesBeyond(stream, MAX_WHOLE_STREAM_BYTES)) {
      reason = "The PDF holds an object stream that decodes to more than " +
               Mebibytes(MAX_WHOLE_STREAM_BYTES) + ", the most one may.";
      return false;
    }
  }
  return true;
}

bool AppearancesWithinBudget(QPDF& document, std::vector<QPDFPageObjectHelper>& pages,
                             std::string& reason) {
  QPDFObjectHandle form = document.getRoot().getKey("/AcroForm");
  if (!form.isDictionary())
    return true;
  QPDFObjectHandle remake = form.getKey("/NeedAppearances");
  if (!remake.isBool() || !remake.getBoolValue())
    return true;
  const auto tooLarge = [&](QPDFObjectHandle appearance) {
    return appearance.isStream() && DecodesBeyond(appearance, MAX_WHOLE_STREAM_BYTES);
  };
  for (QPDFPageObjectHelper& page : pages) {
    QPDFObjectHandle annotations = page.getObjectHandle().getKey("/Annots");
    const int count = annotations.isArray() ? annotations.getArrayNItems() : 0;
    for (int i = 0; i < count; ++i) {
      QPDFObjectHandle annotation = annotations.getArrayItem(i);
      if (!annotation.isDictionary() || !annotation.getKey("/AP").isDictionary())
        continue;
      // The normal appearance: one stream, or one for each of the annotation's states.
      QPDFObjectHandle normal = annotation.getKey("/AP").getKey("/N");
      bool over = tooLarge(normal);
      if (normal.isDictionary()) {
        for (const std::string& state : normal.getKeys())
          over = over || tooLarge(normal.getKey(state));
      }
      if (over) {
        reason = "The PDF has an annotation whose appearance decodes to more than " +
                 Mebibytes(MAX_WHOLE_STREAM_BYTES) + ", the most one may.";
        return false;
      }
    }
  }
  return true;
}

void DecodedBytes::Take(std::size_t size) {
  used_ += static_cast<long long>(size);
  if (Exceeded())
    throw BudgetExceeded(Reason());
}

std::string DecodedBytes::Reason() const {
  return "The PDF's page contents decode to more than " + Mebibytes(limit_) +
         ", the most a document's may.";
}

CountingJoiner::CountingJoiner(Pipeline* next, DecodedBytes& budget)
    : Pipeline("contents joined", next), budget_(budget) {}

void CountingJoiner::write(unsigned char const* data, size_t len) {
  if (len == 0)
    return;
  budget_.Take(len);
  getNext()->write(data, len);
  last_ = data[len - 1];
}

void CountingJoiner::FinishAll() {
  getNext()->finish();
}

}  // namespace quillet_printer
