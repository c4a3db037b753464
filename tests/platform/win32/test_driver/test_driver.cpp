// The test driver: a COM server in a DLL that stands in for the PDF printer's driver under Wine.
// It hands out the control object of the class {80D3395D-FB98-436E-87D0-637A694201AE} through
// the dispatch interface {DFDAE0EA-06E5-49D5-A214-DD8C71345F68}, fires the events of its default
// source interface {3E1C9A52-7B64-4D0F-A8E2-5C19D7B3F604} (type library
// {6B1E4C2A-93D7-4F05-B8A1-2C7E5D903A41} 1.0, embedded as resource 1) through a connection
// point, does what a script file tells it and writes down every call it receives.
//
// Environment (read when an object is created; the log's name on every write):
//   QUILLET_TEST_DRIVER_SCRIPT   the script file; unset: an empty script (every default below)
//   QUILLET_TEST_DRIVER_LOG      the log file, appended to; unset: no log
//
// ---- Script (a subset of the POSIX scripted driver's) ------------------------------------
// One directive a line; blank lines and lines starting with '#' are skipped. A line that is not
// understood makes object creation fail (the log gets "script-error <line>: <text>").
//   fail <kind> <dispid> <code> [description]   the call fails (DISP_E_EXCEPTION carrying <code>
//                                               and the rest of the line as its description)
//   fail advise <code>                          advise fails with <code>
//   fail create <code>                          the factory refuses with <code>
//   get <dispid> <value>                        what a get of the property returns
//   return <dispid> <value>                     what a method returns
//   on <kind> <dispid>: <events>                fires <events> during each such call, after its
//                                               effect and before it returns, failing or not
// <kind> is method, get or put. Numbers are decimal or 0x-hex. <value> is I2:<n>, I4:<n>,
// BOOL:true|false, BSTR:<text> (one token, UTF-8; \x20 for a blank, \\ for a backslash) or a
// bare number (an I4). <events> are separated by ';', each "<dispid> <job id>", e.g.
// "on method 40: 2 7; 6 7; 6 7; 6 7; 4 7".
//
// Defaults: a get returns the last value put, else a zero of the property's type. Methods 17,
// 18 and 26 return BOOL:true, 125 an empty BSTR, the others I4:0. Other DISPIDs get
// DISP_E_MEMBERNOTFOUND; a put takes one argument, a method as many as the driver's own
// (protocol/dispid_arguments.h); another count gets DISP_E_BADPARAMCOUNT.
//
// ---- Log ---------------------------------------------------------------------------------
// One line per call: "create", "create-failed <code>", "script-error <line>: <text>",
// "method|get|put <dispid>[ <arg>]...", "event <dispid> I4:<job>", "advise <cookie>",
// "advise-failed", "unadvise <cookie>", "release", "can-unload-now yes|no". Arguments: I2:<n>,
// I4:<n>, BOOL:true|false|<n>, BSTR:<UTF-8 text>, BUF (a byte buffer by reference), EMPTY,
// VT<n>. Example: "method 27 BSTR:Corvane PDF Printer", "put 5 I4:2159", "get 4".

#include <windows.h>

#include <oaidl.h>
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <olectl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protocol/dispid_arguments.h"

namespace {

using quillet_protocol::dispid::MethodArgumentCount;

// {80D3395D-FB98-436E-87D0-637A694201AE}
constexpr CLSID kClassId = {
    0x80D3395D, 0xFB98, 0x436E, {0x87, 0xD0, 0x63, 0x7A, 0x69, 0x42, 0x01, 0xAE}};
// {DFDAE0EA-06E5-49D5-A214-DD8C71345F68}
constexpr IID kControlId = {
    0xDFDAE0EA, 0x06E5, 0x49D5, {0xA2, 0x14, 0xDD, 0x8C, 0x71, 0x34, 0x5F, 0x68}};
// {3E1C9A52-7B64-4D0F-A8E2-5C19D7B3F604}
constexpr IID kEventsId = {
    0x3E1C9A52, 0x7B64, 0x4D0F, {0xA8, 0xE2, 0x5C, 0x19, 0xD7, 0xB3, 0xF6, 0x04}};

HMODULE g_module = nullptr;
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

// ---- Text ---------------------------------------------------------------------------------

// The UTF-8 bytes of a wide string.
std::string ToUtf8(const wchar_t* text, int length) {
  if (length <= 0)
    return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// The wide string of UTF-8 bytes.
std::wstring FromUtf8(const std::string& text) {
  if (text.empty())
    return {};
  const int length = static_cast<int>(text.size());
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

// The value of an environment variable, or "" when unset.
std::wstring Environment(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0)
    return {};
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length);
  return value;
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// Appends one line to the log named by the environment, if any.
void Log(const std::string& line) {
  const std::wstring path = Environment(L"QUILLET_TEST_DRIVER_LOG");
  if (path.empty())
    return;
  UniqueFile file(::_wfopen(path.c_str(), L"ab"));
  if (!file)
    return;
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), file.get());
}

// A code as the log shows it: 0x and eight hex digits.
std::string HexCode(HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

// A VARIANT as the log shows it.
std::string FormatForLog(const VARIANT& value) {
  switch (V_VT(&value)) {
    case VT_I2:
      return "I2:" + std::to_string(V_I2(&value));
    case VT_I4:
      return "I4:" + std::to_string(V_I4(&value));
    case VT_BOOL:
      if (V_BOOL(&value) == VARIANT_TRUE)
        return "BOOL:true";
      if (V_BOOL(&value) == VARIANT_FALSE)
        return "BOOL:false";
      return "BOOL:" + std::to_string(V_BOOL(&value));
    case VT_BSTR:
      return "BSTR:" + ToUtf8(V_BSTR(&value), static_cast<int>(::SysStringLen(V_BSTR(&value))));
    case VT_BYREF | VT_UI1:
      return "BUF";
    case VT_EMPTY:
      return "EMPTY";
    default:
      return "VT" + std::to_string(V_VT(&value));
  }
}

// ---- Values -------------------------------------------------------------------------------

// A VARIANT that clears itself.
class Variant {
 public:
  Variant() { ::VariantInit(&value_); }
  ~Variant() { ::VariantClear(&value_); }
  Variant(const Variant& other) : Variant() {
    ::VariantCopy(&value_, const_cast<VARIANT*>(&other.value_));
  }
  Variant& operator=(const Variant& other) {
    if (this != &other)
      ::VariantCopy(&value_, const_cast<VARIANT*>(&other.value_));
    return *this;
  }
  VARIANT* get() { return &value_; }
  const VARIANT* get() const { return &value_; }

 private:
  VARIANT value_;
};

// A number in decimal or 0x-hex; false unless the whole token is one.
bool ParseNumber(const std::string& token, long long& number) {
  if (token.empty())
    return false;
  char* end = nullptr;
  number = std::strtoll(token.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

// A 32-bit code such as 0x80070005.
bool ParseCode(const std::string& token, HRESULT& code) {
  long long number = 0;
  if (!ParseNumber(token, number))
    return false;
  code = static_cast<HRESULT>(static_cast<unsigned long>(number));
  return true;
}

// BSTR text of the script: \xHH and \\ escapes.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A script value: I2:<n>, I4:<n>, BOOL:true|false, BSTR:<text> or a bare number.
bool ParseValue(const std::string& token, Variant& value) {
  long long number = 0;
  VARIANT* out = value.get();
  ::VariantClear(out);
  if (token.rfind("I2:", 0) == 0 && ParseNumber(token.substr(3), number)) {
    V_VT(out) = VT_I2;
    V_I2(out) = static_cast<SHORT>(number);
  } else if (token.rfind("I4:", 0) == 0 && ParseNumber(token.substr(3), number)) {
    V_VT(out) = VT_I4;
    V_I4(out) = static_cast<LONG>(number);
  } else if (token == "BOOL:true" || token == "BOOL:false") {
    V_VT(out) = VT_BOOL;
    V_BOOL(out) = token == "BOOL:true" ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (token.rfind("BSTR:", 0) == 0) {
    const std::wstring text = FromUtf8(Unescape(token.substr(5)));
    V_VT(out) = VT_BSTR;
    V_BSTR(out) = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  } else if (ParseNumber(token, number)) {
    V_VT(out) = VT_I4;
    V_I4(out) = static_cast<LONG>(number);
  } else {
    return false;
  }
  return true;
}

// ---- Script -------------------------------------------------------------------------------

enum class Kind { Method, Get, Put };

struct Failure {
  HRESULT code = E_FAIL;
  std::wstring description;
};

struct Event {
  DISPID dispid = 0;
  LONG jobId = 0;
};

struct Script {
  std::map<std::pair<Kind, DISPID>, Failure> failures;
  std::map<DISPID, Variant> gets;
  std::map<DISPID, Variant> returns;
  std::multimap<std::pair<Kind, DISPID>, std::vector<Event>> events;
  std::optional<HRESULT> adviseFailure;
  std::optional<HRESULT> createFailure;
};

// The kind named by a script word.
bool ParseKind(const std::string& word, Kind& kind) {
  if (word == "method")
    kind = Kind::Method;
  else if (word == "get")
    kind = Kind::Get;
  else if (word == "put")
    kind = Kind::Put;
  else
    return false;
  return true;
}

// "<dispid> <job>; <dispid> <job>..."
bool ParseEvents(const std::string& text, std::vector<Event>& events) {
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ';')) {
    std::stringstream words(item);
    std::string dispid, job, extra;
    long long id = 0, jobId = 0;
    if (!(words >> dispid >> job) || (words >> extra) || !ParseNumber(dispid, id) ||
        !ParseNumber(job, jobId)) {
      return false;
    }
    events.push_back({static_cast<DISPID>(id), static_cast<LONG>(jobId)});
  }
  return !events.empty();
}

// One script line into the script; false when it is not understood.
bool ParseLine(const std::string& line, Script& script) {
  std::stringstream words(line);
  std::string directive;
  words >> directive;
  Kind kind{};
  long long dispid = 0;
  std::string a, b, c;
  if (directive == "fail") {
    words >> a;
    if (a == "advise" || a == "create") {
      HRESULT code = S_OK;
      if (!(words >> b) || !ParseCode(b, code))
        return false;
      (a == "advise" ? script.adviseFailure : script.createFailure) = code;
      return true;
    }
    Failure failure;
    if (!ParseKind(a, kind) || !(words >> b >> c) || !ParseNumber(b, dispid) ||
        !ParseCode(c, failure.code)) {
      return false;
    }
    std::string description;
    std::getline(words, description);
    const std::size_t start = description.find_first_not_of(' ');
    failure.description = FromUtf8(start == std::string::npos ? "" : description.substr(start));
    script.failures[{kind, static_cast<DISPID>(dispid)}] = failure;
    return true;
  }
  if (directive == "get" || directive == "return") {
    Variant value;
    std::string extra;
    if (!(words >> a >> b) || (words >> extra) || !ParseNumber(a, dispid) || !ParseValue(b, value))
      return false;
    (directive == "get" ? script.gets : script.returns)[static_cast<DISPID>(dispid)] = value;
    return true;
  }
  if (directive == "on") {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      return false;
    std::stringstream head(line.substr(0, colon));
    std::string on, extra;
    std::vector<Event> events;
    if (!(head >> on >> a >> b) || (head >> extra) || !ParseKind(a, kind) ||
        !ParseNumber(b, dispid) || !ParseEvents(line.substr(colon + 1), events)) {
      return false;
    }
    script.events.insert({{kind, static_cast<DISPID>(dispid)}, events});
    return true;
  }
  return false;
}

// The script named by the environment; false (logged) when it cannot be read or understood.
bool LoadScript(Script& script) {
  const std::wstring path = Environment(L"QUILLET_TEST_DRIVER_SCRIPT");
  if (path.empty())
    return true;
  UniqueFile file(::_wfopen(path.c_str(), L"rb"));
  if (!file) {
    Log("script-error 0: cannot read " + ToUtf8(path.data(), static_cast<int>(path.size())));
    return false;
  }
  std::string text;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
    text.append(buffer, got);
  std::stringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#')
      continue;
    if (!ParseLine(line, script)) {
      Log("script-error " + std::to_string(number) + ": " + line);
      return false;
    }
  }
  return true;
}

// ---- Members ------------------------------------------------------------------------------

// The type of a property (the driver's own, protocol/dispid_arguments.h), or VT_EMPTY for a
// DISPID that is no property.
VARTYPE PropertyType(DISPID dispid) {
  using Type = quillet_protocol::dispid::PropertyType;
  const std::optional<Type> type = quillet_protocol::dispid::PropertyTypeOf(dispid);
  if (!type)
    return VT_EMPTY;
  switch (*type) {
    case Type::I2:
      return VT_I2;
    case Type::I4:
      return VT_I4;
    case Type::Text:
      return VT_BSTR;
    case Type::Bool:
      return VT_BOOL;
  }
  return VT_EMPTY;
}

// The type library embedded in this DLL, or null.
ITypeLib* LoadOwnTypeLibrary(REGKIND kind) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(g_module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return nullptr;
  ITypeLib* library = nullptr;
  if (FAILED(::LoadTypeLibEx(path, kind, &library)))
    return nullptr;
  return library;
}

// ---- The control object -------------------------------------------------------------------

class ControlObject;

// The connection point of the event interface; it lives inside its object and counts with it.
class EventConnectionPoint : public IConnectionPoint {
 public:
  explicit EventConnectionPoint(ControlObject& owner) : owner_(owner) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    if (iid == nullptr)
      return E_POINTER;
    *iid = kEventsId;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** c) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) override {
    if (connections != nullptr)
      *connections = nullptr;
    return E_NOTIMPL;
  }

  // Calls every advised sink with the event and its job id.
  void Fire(const Event& event);
  // Releases every sink still advised.
  void ReleaseAll();

 private:
  ControlObject& owner_;
  std::map<DWORD, IDispatch*> sinks_;
  DWORD nextCookie_ = 1;
};

class ControlObject final : public IDispatch,
                            public IProvideClassInfo2,
                            public IConnectionPointContainer {
 public:
  ControlObject(Script script, ITypeLib* library)
      : script_(std::move(script)), library_(library), point_(*this) {
    ++g_objects;
  }
  ~ControlObject() {
    point_.ReleaseAll();
    if (library_ != nullptr)
      library_->Release();
    Log("release");
    --g_objects;
  }
  ControlObject(const ControlObject&) = delete;
  ControlObject& operator=(const ControlObject&) = delete;

  // IUnknown.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr)
      return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        IsEqualIID(iid, kControlId)) {
      *object = static_cast<IDispatch*>(this);
    } else if (IsEqualIID(iid, IID_IProvideClassInfo) || IsEqualIID(iid, IID_IProvideClassInfo2)) {
      *object = static_cast<IProvideClassInfo2*>(this);
    } else if (IsEqualIID(iid, IID_IConnectionPointContainer)) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0)
      delete this;
    return left;
  }

  // IDispatch.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr)
      return E_POINTER;
    *count = library_ != nullptr ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (info == nullptr)
      return E_POINTER;
    *info = nullptr;
    if (index != 0)
      return DISP_E_BADINDEX;
    if (library_ == nullptr)
      return TYPE_E_ELEMENTNOTFOUND;
    return library_->GetTypeInfoOfGuid(kControlId, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;  // the module calls by DISPID only
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* exception,
                                   UINT* argumentError) override;

  // IProvideClassInfo2.
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override {
    if (info == nullptr)
      return E_POINTER;
    *info = nullptr;
    if (library_ == nullptr)
      return E_FAIL;
    return library_->GetTypeInfoOfGuid(kClassId, info);
  }
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* guid) override {
    if (guid == nullptr)
      return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID)
      return E_INVALIDARG;
    *guid = kEventsId;
    return S_OK;
  }

  // IConnectionPointContainer.
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) override {
    if (points != nullptr)
      *points = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (point == nullptr)
      return E_POINTER;
    *point = nullptr;
    if (!IsEqualIID(iid, kEventsId))
      return CONNECT_E_NOCONNECTION;
    point_.AddRef();
    *point = &point_;
    return S_OK;
  }

  const Script& script() const { return script_; }

 private:
  // The call's effect: a stored or scripted value, a method's result.
  HRESULT Perform(Kind kind, DISPID dispid, DISPPARAMS* params, VARIANT* result);

  std::atomic<ULONG> references_{1};
  Script script_;
  ITypeLib* library_;
  EventConnectionPoint point_;
  std::map<DISPID, Variant> properties_;
};

HRESULT STDMETHODCALLTYPE EventConnectionPoint::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr)
    return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IConnectionPoint)) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE EventConnectionPoint::AddRef() {
  return owner_.AddRef();
}

ULONG STDMETHODCALLTYPE EventConnectionPoint::Release() {
  return owner_.Release();
}

HRESULT STDMETHODCALLTYPE
EventConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr)
    return E_POINTER;
  owner_.AddRef();
  *container = &owner_;
  return S_OK;
}

// The sink is asked for the event interface itself, as a connection point does.
HRESULT STDMETHODCALLTYPE EventConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (sink == nullptr || cookie == nullptr)
    return E_POINTER;
  *cookie = 0;
  if (owner_.script().adviseFailure) {
    Log("advise-failed");
    return *owner_.script().adviseFailure;
  }
  IDispatch* events = nullptr;
  if (FAILED(sink->QueryInterface(kEventsId, reinterpret_cast<void**>(&events))) ||
      events == nullptr) {
    Log("advise-failed");
    return CONNECT_E_CANNOTCONNECT;
  }
  *cookie = nextCookie_++;
  sinks_[*cookie] = events;
  Log("advise " + std::to_string(*cookie));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EventConnectionPoint::Unadvise(DWORD cookie) {
  Log("unadvise " + std::to_string(cookie));
  const auto found = sinks_.find(cookie);
  if (found == sinks_.end())
    return CONNECT_E_NOCONNECTION;
  IDispatch* sink = found->second;
  sinks_.erase(found);
  sink->Release();
  return S_OK;
}

void EventConnectionPoint::Fire(const Event& event) {
  Log("event " + std::to_string(event.dispid) + " I4:" + std::to_string(event.jobId));
  // A sink may unadvise from inside its handler: call a held copy of the list.
  std::vector<IDispatch*> sinks;
  for (const auto& [cookie, sink] : sinks_) {
    sink->AddRef();
    sinks.push_back(sink);
  }
  for (IDispatch* sink : sinks) {
    VARIANT argument;
    ::VariantInit(&argument);
    V_VT(&argument) = VT_I4;
    V_I4(&argument) = event.jobId;
    DISPPARAMS params{&argument, nullptr, 1, 0};
    sink->Invoke(event.dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    sink->Release();
  }
}

void EventConnectionPoint::ReleaseAll() {
  for (const auto& [cookie, sink] : sinks_)
    sink->Release();
  sinks_.clear();
}

HRESULT ControlObject::Perform(Kind kind, DISPID dispid, DISPPARAMS* params, VARIANT* result) {
  if (kind == Kind::Put) {
    if (PropertyType(dispid) == VT_EMPTY)
      return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 1)
      return DISP_E_BADPARAMCOUNT;
    Variant stored;
    ::VariantCopyInd(stored.get(), &params->rgvarg[0]);
    properties_[dispid] = stored;
    return S_OK;
  }
  if (kind == Kind::Get) {
    const VARTYPE type = PropertyType(dispid);
    if (type == VT_EMPTY && script_.gets.count(dispid) == 0)
      return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 0)
      return DISP_E_BADPARAMCOUNT;
    if (result == nullptr)
      return S_OK;
    if (const auto scripted = script_.gets.find(dispid); scripted != script_.gets.end())
      return ::VariantCopy(result, scripted->second.get());
    if (const auto stored = properties_.find(dispid); stored != properties_.end())
      return ::VariantCopy(result, stored->second.get());
    V_VT(result) = type;
    if (type == VT_BSTR)
      V_BSTR(result) = ::SysAllocString(L"");
    else if (type == VT_I2)
      V_I2(result) = 0;
    else if (type == VT_I4)
      V_I4(result) = 0;
    else
      V_BOOL(result) = VARIANT_FALSE;
    return S_OK;
  }
  const int arguments = MethodArgumentCount(dispid);
  if (arguments < 0 && script_.returns.count(dispid) == 0)
    return DISP_E_MEMBERNOTFOUND;
  if (arguments >= 0 && params->cArgs != static_cast<UINT>(arguments))
    return DISP_E_BADPARAMCOUNT;
  if (result == nullptr)
    return S_OK;
  if (const auto scripted = script_.returns.find(dispid); scripted != script_.returns.end())
    return ::VariantCopy(result, scripted->second.get());
  if (dispid == 17 || dispid == 18 || dispid == 26) {
    V_VT(result) = VT_BOOL;
    V_BOOL(result) = VARIANT_TRUE;
  } else if (dispid == 125) {
    V_VT(result) = VT_BSTR;  // no reason
    V_BSTR(result) = ::SysAllocString(L"");
  } else {
    V_VT(result) = VT_I4;
    V_I4(result) = 0;
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlObject::Invoke(DISPID dispid, REFIID, LCID, WORD flags,
                                                DISPPARAMS* params, VARIANT* result,
                                                EXCEPINFO* exception, UINT* /*argumentError*/) {
  if (params == nullptr || (params->cArgs > 0 && params->rgvarg == nullptr))
    return E_INVALIDARG;
  Kind kind = Kind::Method;
  const char* name = "method";
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    kind = Kind::Put;
    name = "put";
  } else if (flags == DISPATCH_PROPERTYGET) {
    kind = Kind::Get;
    name = "get";
  }
  // Positional arguments arrive last first; the log lists them in order.
  std::string line = name;
  line += ' ';
  line += std::to_string(dispid);
  for (UINT i = params->cArgs; i > 0; --i) {
    line += ' ';
    line += FormatForLog(params->rgvarg[i - 1]);
  }
  Log(line);

  HRESULT hr = Perform(kind, dispid, params, result);
  const auto range = script_.events.equal_range({kind, dispid});
  for (auto rule = range.first; rule != range.second; ++rule) {
    for (const Event& event : rule->second)
      point_.Fire(event);
  }
  if (const auto failure = script_.failures.find({kind, dispid});
      failure != script_.failures.end()) {
    if (result != nullptr)
      ::VariantClear(result);
    if (exception != nullptr) {
      *exception = EXCEPINFO{};
      exception->scode = failure->second.code;
      exception->bstrSource = ::SysAllocString(L"QuilletTestDriver");
      if (!failure->second.description.empty())
        exception->bstrDescription = ::SysAllocString(failure->second.description.c_str());
    }
    hr = DISP_E_EXCEPTION;
  }
  return hr;
}

// ---- The class factory --------------------------------------------------------------------

class ClassFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr)
      return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is static: the count only keeps the DLL loaded while someone holds it.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++g_locks) + 1; }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--g_locks) + 1; }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr)
      return E_POINTER;
    *object = nullptr;
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    Script script;
    if (!LoadScript(script))
      return E_FAIL;
    if (script.createFailure) {
      Log("create-failed " + HexCode(*script.createFailure));
      return *script.createFailure;
    }
    auto* control = new ControlObject(std::move(script), LoadOwnTypeLibrary(REGKIND_NONE));
    const HRESULT hr = control->QueryInterface(iid, object);
    if (SUCCEEDED(hr))
      Log("create");
    control->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      ++g_locks;
    else
      --g_locks;
    return S_OK;
  }
};

ClassFactory g_factory;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    ::DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

// The factory of the driver's class.
STDAPI DllGetClassObject(REFCLSID classId, REFIID iid, LPVOID* object) {
  if (object == nullptr)
    return E_POINTER;
  *object = nullptr;
  if (!IsEqualCLSID(classId, kClassId))
    return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, object);
}

// Yes once no object and no factory reference is left.
STDAPI DllCanUnloadNow() {
  const bool yes = g_objects == 0 && g_locks == 0;
  Log(yes ? "can-unload-now yes" : "can-unload-now no");
  return yes ? S_OK : S_FALSE;
}

// Registers the embedded type library, so that event sinks can read the events' types.
STDAPI DllRegisterServer() {
  ITypeLib* library = LoadOwnTypeLibrary(REGKIND_REGISTER);
  if (library == nullptr)
    return SELFREG_E_TYPELIB;
  library->Release();
  return S_OK;
}

// Removes the type library's registration.
STDAPI DllUnregisterServer() {
  ITypeLib* library = LoadOwnTypeLibrary(REGKIND_NONE);
  if (library == nullptr)
    return SELFREG_E_TYPELIB;
  TLIBATTR* attributes = nullptr;
  HRESULT hr = library->GetLibAttr(&attributes);
  if (SUCCEEDED(hr)) {
    hr = ::UnRegisterTypeLib(attributes->guid, attributes->wMajorVerNum, attributes->wMinorVerNum,
                             attributes->lcid, attributes->syskind);
    library->ReleaseTLibAttr(attributes);
  }
  library->Release();
  return hr;
}
