// What the archive of a configuration needs beyond the configuration object: its printers, which
// the printer list holds, the application's own configuration for the items an older writer did
// not send, and the connection state shown in item 28.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/text/WinTypes.h"

class CArchive;
class CConfiguration;

// The printers of a configuration archive.
class IConfigurationPrinters {
 public:
  virtual ~IConfigurationPrinters() = default;
  // Storing: the printer list's lock, held while the whole configuration is written so that the
  // count and the printers written agree.
  virtual std::unique_lock<std::recursive_mutex> LockForStore() = 0;
  // Under that lock: the number of printers, and every printer as an object reference.
  virtual std::int32_t Count() = 0;
  virtual void StoreAll(CArchive& archive) = 0;
  // Loading: `count` printers follow; those read before are dropped.
  virtual void BeginLoad(std::int32_t count) = 0;
  // Reads the next printer reference into a record kept aside; the live list is not touched.
  // False when the stream ends first (the archive is then truncated) or refuses the archive (the
  // archive says why); nothing is kept of a printer not read whole.
  virtual bool LoadNext(CArchive& archive) = 0;
};

struct CConfigurationArchiveContext {
  // Null: the archive carries no printers (a stream that has some is refused).
  IConfigurationPrinters* printers = nullptr;
  // Loading: the application's configuration, for the connection settings, the keep-alive and the
  // certificate items of older streams. Null: the defaults.
  const CConfiguration* own = nullptr;
  // Storing: the connection state of the main window, for the connection-status text.
  BOOL connected = FALSE;
};
