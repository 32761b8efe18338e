#pragma once
// What is read about one service of the I/O registry, and the two events built from it.

#include <memory>
#include <string>

#include "Events/Typed/EventClasses.h"
#include "Platform/IORegistry/IORegistry.h"

struct IOServiceInfo {
  std::string name;         // empty when it cannot be read
  std::string path;         // in the service plane; empty when it cannot be read
  std::string inheritance;  // the class and its superclasses, most-derived first, joined by ":"

  // Name and path are cut to the registry's 4096-byte buffers (less the terminating zero), at a
  // character boundary so that they stay UTF-8.
  static IOServiceInfo initWithService(const Platform::IORegistry::Service& service);

  // None when the event cannot be built.
  std::shared_ptr<QVEventIOServiceRegisterMacV1> registerEvent() const;
  std::shared_ptr<QVEventIOServiceTerminateMacV1> terminateEvent() const;
};
