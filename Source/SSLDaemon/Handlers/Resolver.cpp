#include "Source/SSLDaemon/Handlers/Resolver.h"

#include <atomic>

namespace QvdResolver {
namespace {

const Functions kSystem{&::getaddrinfo, &::freeaddrinfo, &::getnameinfo, &::gai_strerror};
std::atomic<const Functions*> gCurrent{&kSystem};

}  // namespace

const Functions& Current() { return *gCurrent.load(); }

void Set(const Functions* functions) { gCurrent.store(functions != nullptr ? functions : &kSystem); }

}  // namespace QvdResolver
