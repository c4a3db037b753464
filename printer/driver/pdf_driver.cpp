#include "pdf_driver.h"

#include <stdlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <set>

#include "common/text_conversion.h"
#include "driver_ids.h"
#include "layout/layout_library.h"
#include "protocol/cups_queue_name.h"
#include "protocol/dispids.h"
#include "settings_store.h"

namespace quillet_printer {
namespace {

namespace id = quillet_protocol::dispid;

int liveObjects = 0;

// The number of arguments a method takes; -1 for a DISPID that is no method.
int MethodArgumentCount(std::int32_t dispid) {
  switch (dispid) {
    case id::APPLY_SETTINGS:
    case id::RESET_SETTINGS:
    case id::END_SESSION:
      return 0;
    case id::BEGIN_SESSION:
    case id::CLAIM_JOBS:
    case id::BATCH_CONVERT:
    case id::JOB_FAILURE:
      return 1;
    case id::JOB_DATA:
      return 3;
    default:
      return -1;
  }
}

}  // namespace

class PdfDriver::EntryScope {
 public:
  explicit EntryScope(PdfDriver& driver) : driver_(driver) { ++driver_.depth_; }
  ~EntryScope() {
    if (--driver_.depth_ == 0 && driver_.released_)
      delete &driver_;
  }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

 private:
  PdfDriver& driver_;
};

PdfDriver::PdfDriver(const qdrv_object_vtbl* table, const qdrv_host& host)
    : qdrv_object{table},
      host_(host),
      applied_(values_),
      jobs_([this](std::int32_t dispid, std::int32_t jobId) { Fire(dispid, jobId); },
            [this] { return CurrentOutputSettings(); },
            [this](std::int32_t jobId, bool written, const std::string& failure) {
              if (session_)
                session_->listener->Confirm(jobId, written, failure);
            }) {
  ++liveObjects;
}

PdfDriver::~PdfDriver() {
  EndSession();
  // The plugin may be unloaded once no object lives: the layout's opening thread ends first.
  AwaitLayoutPreload();
  --liveObjects;
}

int PdfDriver::LiveObjects() {
  return liveObjects;
}

void PdfDriver::Release() {
  // Nothing of the host is used once it has let go: no watch, no sink.
  EndSession();
  connections_.clear();
  released_ = true;
  if (depth_ == 0)
    delete this;
}

std::int32_t PdfDriver::Invoke(std::int32_t dispid, std::int32_t kind, const qdrv_value* args,
                               std::int32_t count, qdrv_value* result, std::string& error) {
  EntryScope scope(*this);
  if (result == nullptr || count < 0 || (count > 0 && args == nullptr) || released_)
    return QDRV_E_INVALIDARG;
  if (const PropertyInfo* property = FindProperty(dispid)) {
    if ((kind & QDRV_DISPATCH_PROPERTYPUT) != 0)
      return PutProperty(*property, args, count, error);
    if ((kind & QDRV_DISPATCH_PROPERTYGET) != 0)
      return GetProperty(*property, count, result);
    return QDRV_DISP_E_MEMBERNOTFOUND;
  }
  if ((kind & QDRV_DISPATCH_METHOD) == 0 || MethodArgumentCount(dispid) < 0)
    return QDRV_DISP_E_MEMBERNOTFOUND;
  return CallMethod(dispid, args, count, result, error);
}

std::int32_t PdfDriver::PutProperty(const PropertyInfo& property, const qdrv_value* args,
                                    std::int32_t count, std::string& error) {
  if (count != 1)
    return QDRV_DISP_E_BADPARAMCOUNT;
  const qdrv_value& value = args[0];
  if (property.type == PropertyType::Text) {
    std::u16string text;
    bool hasZero = false;
    if (!TextArgument(value, text, hasZero))
      return QDRV_DISP_E_TYPEMISMATCH;
    if (hasZero) {
      error = "a path cannot hold a 0 character";
      return QDRV_E_INVALIDARG;
    }
    values_.SetText(property.dispid, std::move(text));
    return QDRV_S_OK;
  }
  std::int32_t number = 0;
  if (!IntegerArgument(value, number))
    return QDRV_DISP_E_TYPEMISMATCH;
  switch (property.type) {
    case PropertyType::Bool:
      number = number != 0 ? 1 : 0;
      break;
    case PropertyType::I2:
      if (number < std::numeric_limits<std::int16_t>::min() ||
          number > std::numeric_limits<std::int16_t>::max()) {
        error = "property " + std::to_string(property.dispid) + " takes a 16-bit number";
        return DRIVER_E_OVERFLOW;
      }
      break;
    default:
      break;
  }
  values_.SetNumber(property.dispid, number);
  return QDRV_S_OK;
}

std::int32_t PdfDriver::GetProperty(const PropertyInfo& property, std::int32_t count,
                                    qdrv_value* result) {
  if (count != 0)
    return QDRV_DISP_E_BADPARAMCOUNT;
  const std::int32_t number = values_.Number(property.dispid);
  switch (property.type) {
    case PropertyType::I2:
      SetI2(result, static_cast<std::int16_t>(number));
      break;
    case PropertyType::I4:
      SetI4(result, number);
      break;
    case PropertyType::Bool:
      SetBool(result, number != 0);
      break;
    case PropertyType::Text:
      if (!SetText(result, values_.Text(property.dispid)))
        return DRIVER_E_OUTOFMEMORY;
      break;
  }
  return QDRV_S_OK;
}

std::int32_t PdfDriver::CallMethod(std::int32_t dispid, const qdrv_value* args, std::int32_t count,
                                   qdrv_value* result, std::string& error) {
  if (count != MethodArgumentCount(dispid))
    return QDRV_DISP_E_BADPARAMCOUNT;
  std::int32_t code = QDRV_S_OK;
  switch (dispid) {
    case id::APPLY_SETTINGS:
      SetBool(result, ApplySettings());
      break;
    case id::RESET_SETTINGS:
      values_ = PropertyValues();
      applied_ = values_;
      SetBool(result, true);
      break;
    case id::END_SESSION:
      SetBool(result, EndSession());
      break;
    case id::BEGIN_SESSION:
      code = BeginSession(args[0], error);
      if (code >= 0)
        SetI4(result, 0);
      break;
    case id::CLAIM_JOBS:
      code = ClaimJobs(args[0], error);
      if (code >= 0)
        SetI4(result, 0);
      break;
    case id::BATCH_CONVERT:
      code = BatchConvert(args[0], result, error);
      break;
    case id::JOB_DATA:
      code = HandOutJobData(args, result, error);
      break;
    case id::JOB_FAILURE:
      code = HandOutJobFailure(args[0], result);
      break;
    default:
      code = QDRV_DISP_E_MEMBERNOTFOUND;
      break;
  }
  return code;
}

std::int32_t PdfDriver::BeginSession(const qdrv_value& nameValue, std::string& error) {
  std::u16string name;
  bool hasZero = false;
  if (!TextArgument(nameValue, name, hasZero))
    return QDRV_DISP_E_TYPEMISMATCH;
  if (name.empty() || hasZero) {
    error = "the printer name is empty or holds a 0 character";
    return QDRV_E_INVALIDARG;
  }
  EndSession();
  const std::string queue = quillet_protocol::CupsQueueName(name);
  const std::string printer = quillet_common::WideToUtf8(name);
  if (!IsValidQueueName(queue)) {
    error = "the printer name '" + printer + "' gives no usable queue name";
    return QDRV_E_INVALIDARG;
  }
  std::string listenError;
  std::unique_ptr<JobListener> listener = JobListener::Open(queue, listenError);
  if (listener == nullptr) {
    error = "cannot receive the jobs of the printer '" + printer + "': " + listenError;
    return QDRV_E_FAIL;
  }
  if (host_.watch_fd(host_.context, listener->fd(), &PdfDriver::ListenerReady, this) != QDRV_S_OK) {
    error = "the module's run loop cannot watch the job listener";
    return QDRV_E_FAIL;
  }
  // Until method 30 says otherwise, the session takes the outside jobs of its user that nobody
  // else claims (a module that prints nothing itself follows those); a claim that cannot be
  // written only means it does not.
  listener->ClaimAllJobs(true, true);

  // The page layout is opened while the session's first job is made and goes through CUPS,
  // which hands a PDF on to the backend within a millisecond of taking it.
  PreloadLayoutLibrary();
  ++sessionNumber_;
  session_ = Session{name, queue, std::move(listener)};
  values_ = PropertyValues();
  LoadStoredSettings(name, values_);
  applied_ = values_;
  return QDRV_S_OK;
}

bool PdfDriver::EndSession() {
  if (!session_)
    return false;
  jobs_.Clear();
  WithdrawSecret();
  launchDestination_.Remove();
  // Unwatched before the listener closes its descriptor.
  host_.unwatch_fd(host_.context, session_->listener->fd());
  session_.reset();
  ++sessionNumber_;
  return true;
}

bool PdfDriver::ApplySettings() {
  applied_ = values_;
  if (!session_)
    return false;
  if (!launchDestination_.name().empty())
    launchDestination_.Set(session_->queue, session_->listener->secret(), applied_.Layout());
  // A settings file that cannot be written leaves the settings in force all the same; the
  // result says they were not stored.
  std::string ignored;
  return StoreSettings(session_->printerName, values_, ignored);
}

std::int32_t PdfDriver::ClaimJobs(const qdrv_value& onValue, std::string& error) {
  std::int32_t on = 0;
  if (!IntegerArgument(onValue, on))
    return QDRV_DISP_E_TYPEMISMATCH;
  if (!session_) {
    error = "no printer session was begun (method 27)";
    return DRIVER_E_UNEXPECTED;
  }
  WithdrawSecret();
  if (!session_->listener->ClaimAllJobs(on != 0)) {
    error = "cannot claim the jobs of the queue '" + session_->queue + "'";
    return QDRV_E_FAIL;
  }
  // The commands the module launches find the secret here, and the destination that carries it
  // with the sheet's media; the shell adapter prints to that destination, passes the secret to
  // the `lp` it runs too, and then takes it out (see printer/spool/job_stream.h).
  session_->claimsAllJobs = on != 0;
  if (on == 0) {
    launchDestination_.Remove();
    return QDRV_S_OK;
  }
  ::setenv(std::string(quillet_protocol::SECRET_VARIABLE).c_str(),
           session_->listener->secret().c_str(), 1);
  // Without the preset, launched `lp` still carries the secret; other programs go by the user.
  launchDestination_.Set(session_->queue, session_->listener->secret(), applied_.Layout());
  return QDRV_S_OK;
}

void PdfDriver::WithdrawSecret() {
  const std::string variable(quillet_protocol::SECRET_VARIABLE);
  const char* value = ::getenv(variable.c_str());
  if (session_ && value != nullptr && session_->listener->secret() == value)
    ::unsetenv(variable.c_str());
}

bool PdfDriver::RefusesOutsideJobs() const {
  if (!session_ || session_->listener->secret().empty())
    return false;
  const char* value = ::getenv(std::string(quillet_protocol::SECRET_VARIABLE).c_str());
  return value == nullptr || session_->listener->secret() != value;
}

std::int32_t PdfDriver::HandOutJobData(const qdrv_value* args, qdrv_value* result,
                                       std::string& error) {
  std::int32_t jobId = 0;
  std::int32_t size = 0;
  if (!IntegerArgument(args[0], jobId) || args[1].type != QDRV_VT_BYREF_UI1 ||
      !IntegerArgument(args[2], size)) {
    return QDRV_DISP_E_TYPEMISMATCH;
  }
  if (size < 0 || args[1].u.bytes.size < 0) {
    error = "the buffer size is negative";
    return QDRV_E_INVALIDARG;
  }
  if (size == 0) {
    SetI4(result, jobs_.HandOut(jobId, nullptr, 0));
    return QDRV_S_OK;
  }
  // Never beyond the buffer, whichever of the two sizes is smaller.
  const std::int32_t room = std::min(size, args[1].u.bytes.size);
  if ((room == 0 || args[1].u.bytes.data == nullptr) && jobs_.HasData(jobId)) {
    error = "no buffer to hand the job's data out into";
    return QDRV_E_INVALIDARG;
  }
  SetI4(result, room == 0 ? 0 : jobs_.HandOut(jobId, args[1].u.bytes.data, room));
  return QDRV_S_OK;
}

std::int32_t PdfDriver::HandOutJobFailure(const qdrv_value& jobValue, qdrv_value* result) {
  std::int32_t jobId = 0;
  if (!IntegerArgument(jobValue, jobId))
    return QDRV_DISP_E_TYPEMISMATCH;
  if (!SetText(result, quillet_common::Utf8ToWide(jobs_.TakeFailure(jobId))))
    return DRIVER_E_OUTOFMEMORY;
  return QDRV_S_OK;
}

void PdfDriver::ListenerReady(void* self) {
  auto& driver = *static_cast<PdfDriver*>(self);
  EntryScope scope(driver);
  try {
    if (driver.session_ && !driver.released_)
      driver.PumpListener();
  } catch (...) {
    // Out of memory while handling a job: the job is lost, the module goes on.
  }
}

bool PdfDriver::PumpListener() {
  const std::uint64_t session = sessionNumber_;
  const std::vector<JobEvent> events = session_->listener->Pump();
  // A refused job's stream is closed: its events end with this batch.
  std::set<std::int32_t> refused;
  for (const JobEvent& event : events) {
    // The job this conversion launched carries the secret: one without it is somebody else's,
    // sent in this user's name.
    if (const auto* started = std::get_if<JobStarted>(&event);
        started != nullptr && started->route == quillet_protocol::ROUTE_USER &&
        RefusesOutsideJobs()) {
      refused.insert(started->jobId);
      session_->listener->Confirm(started->jobId, false,
                                  "the waiting conversion printed its own job with its secret; "
                                  "this job, sent in its user's name without it, is not its own");
      continue;
    }
    if (refused.count(JobIdOf(event)) != 0)
      continue;
    jobs_.Handle(event);
    if (session != sessionNumber_)
      return false;
  }
  return true;
}

void PdfDriver::Fire(std::int32_t dispid, std::int32_t jobId) {
  qdrv_value argument{};
  argument.type = QDRV_VT_I4;
  argument.u.i4 = jobId;
  // A sink may advise or unadvise from inside: the list is copied, and a connection that went
  // meanwhile is not called any more.
  const std::vector<Connection> connections = connections_;
  for (const Connection& connection : connections) {
    const bool stillConnected =
        std::any_of(connections_.begin(), connections_.end(),
                    [&](const Connection& c) { return c.cookie == connection.cookie; });
    if (stillConnected)
      connection.sink.invoke(connection.sink.context, dispid, &argument, 1);
  }
}

JobOutputSettings PdfDriver::CurrentOutputSettings() const {
  JobOutputSettings settings;
  settings.layout = applied_.Layout();
  settings.outputFile = quillet_common::WideToUtf8(values_.Text(id::OUTPUT_FILE));
  settings.inMemory = values_.Number(id::IN_MEMORY_OUTPUT) != 0;
  return settings;
}

std::int32_t PdfDriver::Advise(const qdrv_guid* interfaceId, const qdrv_event_sink* sink,
                               std::uint32_t* cookie) {
  if (interfaceId == nullptr || sink == nullptr || sink->invoke == nullptr || cookie == nullptr)
    return QDRV_E_INVALIDARG;
  if (!SameGuid(*interfaceId, DRIVER_EVENTS))
    return QDRV_CONNECT_E_NOCONNECTION;
  *cookie = nextCookie_++;
  connections_.push_back(Connection{*cookie, *sink});
  return QDRV_S_OK;
}

std::int32_t PdfDriver::Unadvise(const qdrv_guid* interfaceId, std::uint32_t cookie) {
  if (interfaceId == nullptr || !SameGuid(*interfaceId, DRIVER_EVENTS))
    return QDRV_CONNECT_E_NOCONNECTION;
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->cookie == cookie) {
      connections_.erase(it);
      return QDRV_S_OK;
    }
  }
  return QDRV_CONNECT_E_NOCONNECTION;
}

}  // namespace quillet_printer
