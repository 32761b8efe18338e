#include "Source/SSLDaemon/Kext/KextHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CoreUtils/QVMAtomicFile.h"
#include "CoreUtils/QVMLogging.h"
#include "Platform/Process/Process.h"
#include "Platform/Root/Root.h"
#include "Source/Core/Files/Execute.h"

namespace {

constexpr const char* kKextstatPath = "/usr/sbin/kextstat";
constexpr const char* kKextloadPath = "/sbin/kextload";
constexpr const char* kKextunloadPath = "/sbin/kextunload";
constexpr const char* kRmPath = "/bin/rm";
constexpr int kToolTries = 3;

bool Succeeded(NTSTATUS status) { return status >= 0; }

// Writes `path`'s bytes as the whole new loader configuration: a temporary file that is renamed into
// place, so no tail of a longer older file survives and a reader never sees a half-written one.
void WriteLoaderConfig(const char* configPath, const char* modulePath) {
  const std::string real = Platform::SystemPath(configPath);
  const std::string temporary = QVMTemporaryPathOf(real);
  auto fd = QVMOpenLockedTemporary(temporary, 0600);
  if (!fd) {
    QVM_LOG_ERROR("Unable to create loader.config %s", configPath);
    return;
  }
  ::fchmod(*fd, 0600);
  const bool written = KextHandler::WriteData(*fd, modulePath, std::strlen(modulePath));
  if (!written) QVM_LOG_ERROR("Failed to write (%s) to %s", modulePath, configPath);
  if (!written || ::rename(temporary.c_str(), real.c_str()) != 0) {
    if (written) QVM_LOG_ERROR("Unable to create loader.config %s", configPath);
    ::unlink(temporary.c_str());
  }
  ::close(*fd);
}

}  // namespace

std::mutex KextHandler::s_KextHandlerLock;
KextHandler* KextHandler::s_Self = nullptr;
std::int16_t KextHandler::s_RefCount = 0;

NTSTATUS KextHandler::GetInstance(KextHandler** instance) {
  std::lock_guard guard(s_KextHandlerLock);
  if (s_Self == nullptr) {
    s_Self = new (std::nothrow) KextHandler;
    if (s_Self == nullptr) {
      QVM_LOG_ERROR("Could not allocate memory for KextHandler");
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  ++s_RefCount;
  if (instance != nullptr) *instance = s_Self;
  return STATUS_SUCCESS;
}

void KextHandler::Release() {
  std::lock_guard guard(s_KextHandlerLock);
  if (s_RefCount <= 0 || s_Self == nullptr) {
    std::fputs("KextHandler released more often than it was taken\n", stderr);
    std::abort();
  }
  if (--s_RefCount == 0) {
    delete s_Self;
    s_Self = nullptr;
  }
}

std::int16_t KextHandler::ReferenceCount() {
  std::lock_guard guard(s_KextHandlerLock);
  return s_RefCount;
}

NTSTATUS KextHandler::IsKextLoaded(const char* bundleId) {
  // kextstat runs from its argument vector, without a shell, and its listing is searched here: no
  // character of the install root or the id is ever read as shell syntax. The blank after the id keeps
  // "com.quorvantine.sensor" from matching "com.quorvantine.sensor.QVAA".
  const std::string needle = std::string(bundleId) + " ";
  std::expected<Platform::Process::Result, Platform::Process::ProcessError> ended;
  if (auto child = Platform::Process::Child::Spawn({kKextstatPath})) {
    ended = (*child)->Wait();
  } else {
    ended = std::unexpected(child.error());
  }
  NTSTATUS result;
  if (!ended) {
    QVM_LOG_ERROR("popen failed");
    result = STATUS_UNSUCCESSFUL;
  } else if (ended->standardOutput.find(needle) == std::string::npos) {
    result = STATUS_QV_KEXT_NOT_LOADED;
  } else {
    result = STATUS_QV_KEXT_LOADED;
  }
  QVM_LOG_DEBUG("Stat request for %s. Result: %w", bundleId, result);
  return result;
}

NTSTATUS KextHandler::LoadKext(const char* bundleDirectory) {
  const char* const argv[] = {kKextloadPath, "-r", kUnpackDirectory, bundleDirectory, nullptr};
  const NTSTATUS status = Execute(kToolTries, 0, argv);
  if (Succeeded(status)) {
    QVM_LOG_INFO("Loaded %s", bundleDirectory);
  } else {
    QVM_LOG_ERROR("Failed to load %s", bundleDirectory);
  }
  return status;
}

NTSTATUS KextHandler::UnloadKext(const char* bundleId) {
  NTSTATUS status = STATUS_SUCCESS;
  if (IsKextLoaded(bundleId) != STATUS_QV_KEXT_NOT_LOADED) {
    const char* const argv[] = {kKextunloadPath, "-b", bundleId, nullptr};
    status = Execute(kToolTries, 0, argv);
  }
  QVM_LOG_DEBUG("Unload request for %s. Status = %w", bundleId, status);
  return status;
}

bool KextHandler::CheckSensor(bool* olderLoaded) {
  for (const char* id : kLegacyKextIds) {
    if (IsKextLoaded(id) != STATUS_QV_KEXT_NOT_LOADED) {
      QVM_LOG_INFO("Found legacy kext (%s) loaded.", id);
      *olderLoaded = true;
      return false;
    }
  }
  for (const char* id : kModuleKextIds) {
    if (IsKextLoaded(id) != STATUS_QV_KEXT_NOT_LOADED) {
      QVM_LOG_INFO("Found module kext (%s) loaded.", id);
      *olderLoaded = true;
      return false;
    }
  }
  *olderLoaded = false;
  return IsKextLoaded(kSensorKextId) == STATUS_QV_KEXT_LOADED;
}

bool KextHandler::RemoveOldKexts() {
  bool all = true;
  for (const char* path : kOldKextPaths) {
    const std::string real = Platform::SystemPath(path);
    const char* const argv[] = {kRmPath, "-rf", real.c_str(), nullptr};
    const NTSTATUS status = Execute(1, 0, argv);
    QVM_LOG_DEBUG("Old kext removal: kext=%s status=%w", path, status);
    all = all && Succeeded(status);
  }
  return all;
}

bool KextHandler::UnloadSensor() {
  auto pass = [] {
    bool ok = true;
    for (int i = static_cast<int>(std::size(kLegacyKextIds)) - 1; i >= 0; --i) {
      const NTSTATUS status = UnloadKext(kLegacyKextIds[i]);
      QVM_LOG_DEBUG("Unloading %s status = %w", kLegacyKextIds[i], status);
      ok = ok && Succeeded(status);
    }
    const NTSTATUS status = UnloadKext(kSensorKextId);
    QVM_LOG_DEBUG("Unloading %s status = %w", kSensorKextId, status);
    return ok && Succeeded(status);
  };
  bool ok = pass();
  if (!ok) {
    // Module extensions may still hold the sensor: they go first, then one more pass.
    for (int i = static_cast<int>(std::size(kModuleKextIds)) - 1; i >= 0; --i) {
      const NTSTATUS status = UnloadKext(kModuleKextIds[i]);
      QVM_LOG_DEBUG("Unloading %s status = %w", kModuleKextIds[i], status);
    }
    ok = pass();
  }
  QVM_LOG_DEBUG("UnloadSensor returning %b", ok);
  return ok;
}

int KextHandler::OpenRegularFile(const char* path, int flags) {
  return QVMOpenRegularFile(Platform::SystemPath(path), flags);
}

bool KextHandler::LoadECBPath(const char* configPath, char* buffer, std::size_t capacity) {
  // The configurations are only ever written whole in place; a link there (an update's archive may
  // bring one) would have another file's bytes read, loaded and logged as a module path.
  const int fd = OpenRegularFile(configPath, O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool read = false;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) <= capacity) {
    std::memset(buffer, 0, capacity);
    const auto size = static_cast<std::size_t>(st.st_size);
    read = ReadData(fd, buffer, 0, size);
    // A file that fills the whole buffer without a terminator holds no usable path.
    if (read && size == capacity && std::memchr(buffer, 0, capacity) == nullptr) read = false;
  }
  ::close(fd);
  return read;
}

NTSTATUS KextHandler::LoadModule(const char* modulePath) {
  QVM_LOG_INFO("Loading module: %s", modulePath);
  std::vector<std::string> directories;
  if (!UnpackModuleFile(modulePath, &directories)) {
    QVM_LOG_ERROR("Failed to unpack %s", modulePath);
    return STATUS_UNSUCCESSFUL;
  }
  if (directories.empty()) return STATUS_UNSUCCESSFUL;
  for (const std::string& directory : directories) {
    const NTSTATUS status = LoadKext(directory.c_str());
    if (!Succeeded(status)) {
      QVM_LOG_ERROR("Failed to load %s", directory);
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS KextHandler::LoadSensor() {
  char newPath[kPathCapacity] = {};
  char oldPath[kPathCapacity] = {};
  bool olderLoaded = false;
  if (CheckSensor(&olderLoaded)) {
    QVM_LOG_DEBUG("Sensor seems to be already loaded");
    return STATUS_SUCCESS;
  }
  if (olderLoaded) {
    RemoveOldKexts();
    UnloadSensor();
  }
  if (!LoadECBPath(kOldLoaderConfigPath, oldPath, sizeof oldPath)) {
    QVM_LOG_DEBUG("LoadECBPath returned %d for old loader config. Using default as old ECB", 0);
    std::memset(oldPath, 0, sizeof oldPath);
    std::memcpy(oldPath, kDefaultModulePath, std::strlen(kDefaultModulePath));
  }
  if (LoadECBPath(kLoaderConfigPath, newPath, sizeof newPath)) {
    const NTSTATUS status = LoadModule(newPath);
    if (Succeeded(status)) {
      QVM_LOG_INFO("Sensor loaded");
      return STATUS_SUCCESS;
    }
    if (status == STATUS_ACCESS_DENIED) {
      QVM_LOG_ERROR("Failed to load ecb(%s) due to UAKEL error", newPath);
      return STATUS_ACCESS_DENIED;
    }
    QVM_LOG_ERROR("Failed to load ecb (%s). Falling back to old one (%s)", newPath, oldPath);
    UnloadSensor();
    if (::rename(Platform::SystemPath(kOldLoaderConfigPath).c_str(), Platform::SystemPath(kLoaderConfigPath).c_str()) !=
        0) {
      QVM_LOG_ERROR("Renaming of oldloader.config to loader.config failed: %r", errno);
    }
  } else {
    WriteLoaderConfig(kLoaderConfigPath, oldPath);
  }
  const NTSTATUS status = LoadModule(oldPath);
  if (Succeeded(status)) {
    QVM_LOG_INFO("Sensor loaded");
    return STATUS_SUCCESS;
  }
  QVM_LOG_ERROR("Failed to load sensor");
  return status;
}
