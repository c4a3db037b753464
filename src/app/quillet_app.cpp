#include "app/quillet_app.h"

namespace quillet_impl {

QuilletApp::QuilletApp(platform::Ports& ports)
    : ports(ports), sharedMem(ports.sharedMemory), settings(DefaultModuleSettings()) {}

QuilletApp::~QuilletApp() = default;

}  // namespace quillet_impl
