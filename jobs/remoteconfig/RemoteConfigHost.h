// IRemoteConfigHost: what the remote-configuration commands ask of the application that owns the
// live configuration and the printer list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/text/WinTypes.h"

class IConfigurationUpload;

class IRemoteConfigHost {
 public:
  virtual ~IRemoteConfigHost() = default;

  // Command 240: the archive of the live configuration with its printers, built under the
  // configuration lock and the printer list's lock.
  virtual std::string StoreConfiguration() = 0;

  enum class ApplyStatus {
    Incomplete,  // the bytes end before the archive: more must come
    Refused,     // the archive cannot be read: nothing was applied
    Applied,     // applied and saved (result 1), applied with a failed save, or not applied
                 // because the client cannot listen on the new port (result 0)
  };
  struct ApplyOutcome {
    ApplyStatus status = ApplyStatus::Incomplete;
    // Refused: what is wrong, with the value at fault.
    std::string error;
    DWORD result = 0;
    // Applied: what follows the answer (the gateway connection made again); may be empty.
    std::function<void()> afterReply;
  };
  // Command 241 accepted: the reader of the archive that follows.
  virtual std::unique_ptr<IConfigurationUpload> ReceiveConfiguration() = 0;

  struct RereadOutcome {
    // The printer-change text as UTF-16LE bytes.
    std::string text;
    // What follows the answer on the connections' thread (an open sheet made again); may be empty.
    std::function<void()> afterReply;
  };
  // Command 242: reloads the printer list as `parameter` says. Holds no lock while it reads the
  // print system, and may run on a thread of its own. `protoId` names the connection in the log.
  virtual RereadOutcome RereadPrinterConf(DWORD parameter, DWORD protoId) = 0;
};

// The archive of one command 241 as it arrives.
class IConfigurationUpload {
 public:
  virtual ~IConfigurationUpload() = default;
  // Reads on over `bytes`, every byte received so far (those given before unchanged): what was
  // read before is not read again, and the reading holds no lock. Once the archive reads whole,
  // the configuration and the printers replace the live ones and are saved, under the
  // configuration lock.
  virtual IRemoteConfigHost::ApplyOutcome Read(std::string_view bytes) = 0;
};
