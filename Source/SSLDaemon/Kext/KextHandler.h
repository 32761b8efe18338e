#pragma once
// Loads the product's kernel extensions from the module bundle that the loader configuration names
// (falling back to the previous bundle), removes extensions of older generations and unloads them all
// again on request. It works through the system's kernel-extension tools (kextstat, whose listing it
// searches itself, kextload, kextunload) and unpacks bundles itself (ModuleBundle.cpp).
//
// A process-wide singleton without data of its own: GetInstance and Release count references under a
// lock. The loading and unloading operations take no lock: LoadSensor runs on the main thread before
// any request arrives, and UnloadSensor on the worker of an unload request, which ends the process.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "NtCompat/Status.h"

// Informational results of the loaded-state test.
inline constexpr NTSTATUS STATUS_QV_KEXT_LOADED = QvStatus(0x60110010);
inline constexpr NTSTATUS STATUS_QV_KEXT_NOT_LOADED = QvStatus(0x60110011);

class KextHandler {
 public:
  static constexpr const char* kSensorKextId = "com.quorvantine.sensor";
  static constexpr const char* kLegacyKextIds[5] = {"com.quorvantine.keel", "com.quorvantine.sensor.QvLoader",
                                                    "com.quorvantine.Ostra", "com.quorvantine.quillet",
                                                    "com.quorvantine.Corvel"};
  static constexpr const char* kModuleKextIds[5] = {"com.quorvantine.sensor.QVAA", "com.quorvantine.sensor.Ledger",
                                                    "com.quorvantine.sensor.Harbor", "com.quorvantine.sensor.Warden",
                                                    "com.quorvantine.sensor.Pylon"};
  static constexpr const char* kOldKextPaths[4] = {"/Library/Extensions/keel.kext", "/Library/Extensions/QvLoader.kext",
                                                   "/System/Library/Extensions/keel.kext",
                                                   "/System/Library/Extensions/QvLoader.kext"};
  static constexpr const char* kLoaderConfigPath = "/Library/QV/loader.config";
  static constexpr const char* kOldLoaderConfigPath = "/Library/QV/oldloader.config";
  static constexpr const char* kDefaultModulePath = "/Library/QV/ECB.module";
  static constexpr const char* kUnpackDirectory = "/Library/QV/kexts";
  static constexpr std::size_t kPathCapacity = 1024;

  // Makes the instance on first use and counts a reference (0xC000009A when it cannot be made).
  static NTSTATUS GetInstance(KextHandler** instance);
  // Drops a reference; the last one deletes the instance. More releases than gets abort the process.
  static void Release();
  // For tests: the references counted now.
  static std::int16_t ReferenceCount();

  // 0 when the sensor is loaded (or already was), 0xC0000022 when the system refused an extension for
  // lack of user approval, another negative status for other failures.
  static NTSTATUS LoadSensor();
  // Unloads the older generations and the main sensor, a second time after the module extensions
  // when the first pass fails; whether the last pass succeeded.
  static bool UnloadSensor();
  // The main sensor is loaded and no older extension is; `olderLoaded` tells whether one is.
  static bool CheckSensor(bool* olderLoaded);
  // STATUS_QV_KEXT_LOADED, STATUS_QV_KEXT_NOT_LOADED, or 0xC0000001 when the test did not run.
  static NTSTATUS IsKextLoaded(const char* bundleId);
  static NTSTATUS LoadKext(const char* bundleDirectory);
  static NTSTATUS UnloadKext(const char* bundleId);
  // Deletes the four old extension bundles; whether every deletion succeeded.
  static bool RemoveOldKexts();
  // Reads a loader configuration file (at most `capacity` bytes, NUL-terminated within it) into the
  // zero-filled `buffer`.
  static bool LoadECBPath(const char* configPath, char* buffer, std::size_t capacity);
  // Unpacks the bundle and loads every extension in it, in bundle order.
  static NTSTATUS LoadModule(const char* modulePath);

  // --- the module bundle (ModuleBundle.cpp)
  // Unpacks every extension of the bundle under kUnpackDirectory and appends each extension's
  // directory ("/Library/QV/kexts/N.kext/") to `directories`; true when every one was written.
  static bool UnpackModuleFile(const char* modulePath, std::vector<std::string>* directories);
  // The CFBundleName of an Info.plist: 0, 0xC000003E when there is no usable name, 0xC000009A without
  // memory.
  static NTSTATUS GetKextName(const std::uint8_t* plist, std::size_t plistLength, std::string* name);
  // Replaces the extension directory with the given contents. `signature` and `ticket` may be null.
  static bool HandleFiles(const std::string& name, const std::uint8_t* plist, std::size_t plistLength,
                          const std::uint8_t* signature, std::size_t signatureLength, const std::uint8_t* ticket,
                          std::size_t ticketLength, const std::uint8_t* executable, std::size_t executableLength,
                          const std::string& kextDirectory);
  struct KextFiles {
    std::string kextDirectory, executablePath, plistPath, signaturePath, ticketPath;
  };
  static bool WriteKextFile(const KextFiles& paths, const std::uint8_t* plist, std::size_t plistLength,
                            const std::uint8_t* signature, std::size_t signatureLength, const std::uint8_t* ticket,
                            std::size_t ticketLength, const std::uint8_t* executable, std::size_t executableLength);
  // Opens a file to read (path under the root) when it is a regular file: a FIFO, device or folder is
  // refused at once (-1, errno EINVAL) and never waited on. `flags` are added to open's (O_NOFOLLOW).
  static int OpenRegularFile(const char* path, int flags = 0);
  static bool ReadData(int fd, void* buffer, std::uint64_t offset, std::size_t length);
  static bool WriteData(int fd, const void* buffer, std::size_t length);

 private:
  KextHandler() = default;
  static std::mutex s_KextHandlerLock;
  static KextHandler* s_Self;
  static std::int16_t s_RefCount;
};
