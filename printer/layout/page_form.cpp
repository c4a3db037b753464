#include "layout/page_form.h"

#include <qpdf/Constants.h>
#include <qpdf/QPDF.hh>

#include <memory>
#include <string>
#include <vector>

namespace quillet_printer {
namespace {

// The keys of a content stream's dictionary that say how its bytes are stored.
bool DescribesTheBytes(const std::string& key) {
  return key == "/Filter" || key == "/DecodeParms" || key == "/Length";
}

// Writes a page's content streams, decoded, one after the other as one stream, with a line end
// between two where the first does not end one (as a reader joins them).
class JoinedContents : public QPDFObjectHandle::StreamDataProvider {
 public:
  JoinedContents(std::vector<QPDFObjectHandle> streams, DecodedBytes& budget)
      : streams_(std::move(streams)), budget_(budget) {}

  void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
    CountingJoiner joiner(pipeline, budget_);
    for (QPDFObjectHandle& stream : streams_) {
      if (!joiner.EndsLine()) {
        static const unsigned char kLineEnd = '\n';
        joiner.write(&kLineEnd, 1);
      }
      // libqpdf stops the decoding on the budget's exception and reports a failure.
      if (!stream.pipeStreamData(&joiner, 0, qpdf_dl_specialized, true, false)) {
        if (budget_.Exceeded())
          throw BudgetExceeded(budget_.Reason());
        throw std::runtime_error("a content stream of a page cannot be decoded");
      }
    }
    joiner.FinishAll();
  }

 private:
  std::vector<QPDFObjectHandle> streams_;
  DecodedBytes& budget_;
};

}  // namespace

QPDFObjectHandle PageForm(QPDFPageObjectHelper& page, DecodedBytes& budget) {
  std::vector<QPDFObjectHandle> contents = page.getPageContents();
  QPDFObjectHandle form;
  if (contents.size() == 1) {
    form = contents.front().copyStream();
    QPDFObjectHandle dict = form.getDict();
    for (const std::string& key : dict.getKeys()) {
      if (!DescribesTheBytes(key))
        dict.removeKey(key);
    }
  } else {
    form = page.getObjectHandle().getQPDF().newStream();
    form.replaceStreamData(std::make_shared<JoinedContents>(std::move(contents), budget),
                           QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  }
  QPDFObjectHandle dict = form.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  dict.replaceKey("/Resources", page.getAttribute("/Resources", false).shallowCopy());
  dict.replaceKey("/Group", page.getAttribute("/Group", false).shallowCopy());
  return form;
}

}  // namespace quillet_printer
