/*
 * Carries the plug-in's entry points. Open reads the logging settings from the registry, picks the
 * client streams and asks the WD to open one channel per filled slot and take a write hook.
 * DataArrival copies each server frame into its slot and InterpretReceivedData acts on it. Poll
 * reads from each client stream and frames the bytes out through the WD's output procedures. Close
 * and Cleanup end every connection and stream. Open must come before Poll and DataArrival, because
 * the slots' procedures, channel numbers and buffers are set only there.
 */
#include "ica_plugin/driver/VirtualDriver.h"

#include <cstdlib>
#include <cstring>

#include "ica_plugin/driver/RemoteSession.h"
#include "ica_plugin/driver/StreamKinds.h"
#include "ica_plugin/log/Logger.h"
#include "ica_plugin/streams/ClientStreamDll.h"
#include "ica_plugin/system/ModuleFinder.h"
#include "ica_plugin/system/RegKey.h"

namespace Quorvane::VirtualChannel {
namespace {

constexpr const char* kLogSource = "QuClntVD";
// Registry path, looked up under HKLM for DebugFile and DebugLevel, and under HKCU and HKLM for
// SISActive.
constexpr const char* kPluginKey = "Software\\Quorvane\\QVClnICA";
// Starting size of each slot's receive buffer. DataArrival later resizes the buffer to each
// arrival's length.
constexpr UINT kReceiveBufferSize = 10000;
// Last argument of every client Read in Poll, one read per slot and call.
constexpr DWORD kPollReadTimeoutMs = 100;

// First byte of each frame the server sends on slot 0. Frames on slot 1 carry no command byte and
// pass through whole.
enum Command : std::uint8_t { kCommandOpen = 1, kCommandClose = 2, kCommandData = 3 };

// A client that ends without DriverClose: the process's objects go in the reverse order of their
// making, and the client library (which stays loaded) made its own during its first start, after
// this plug-in's driver. Cleaning up from a handler registered after that start stops the library
// through its interface while its objects are still there.
void CleanUpAtExit() { TheVirtualDriver().Cleanup(); }

// Registers CleanUpAtExit at most once per process. A failed atexit leaves the flag false, so the
// next successful in-process start tries again.
void CleanUpBeforeTheLibraryAtExit() {
  static bool registered = false;
  if (!registered) registered = std::atexit(&CleanUpAtExit) == 0;
}

}  // namespace

// The slot names are the channel names asked of the WD in OpenVirtualChannels. m_counter is
// declared before the three stopwatches, so it is built before they take it.
CVirtualDriver::CVirtualDriver(std::string pluginDirectory)
    : m_pluginDirectory(std::move(pluginDirectory)),
      m_slots{{"REROZAR"}, {"DURODOZ"}},
      m_jobWatch(m_counter),
      m_clientWatch(m_counter),
      m_channelWatch(m_counter) {}

// Also runs at static destruction of TheVirtualDriver. After an earlier Cleanup it finds no
// streams and only frees the emptied buffers and clears the logger again.
CVirtualDriver::~CVirtualDriver() { Cleanup(); }

// Runs on every Open and replaces the global logger. Level 0, no path or a file that cannot be
// opened leaves a null logger.
void CVirtualDriver::InitLogging() {
  using namespace Logging;
  std::string path;
  DWORD level = 0;
  {
    System::CRegKey key(HKEY_LOCAL_MACHINE, kPluginKey);
    if (key.Open(false, KEY_READ)) {
      System::CRegValue(key, "DebugFile").GetString(path);
      System::CRegValue(key, "DebugLevel").GetDWORD(level);
    }
  }
  // Statistics are decided anew at each Open and stay off unless a logger is made and its level
  // has the statistics bit.
  m_statistics = false;
  if (level == 0 || path.empty()) {
    SetLogger(nullptr, nullptr);
    return;
  }
  auto file = std::make_unique<CLogStreamFile>();
  // keepOpen false makes the file open and close around each line under the named mutex, so
  // several processes can share it.
  if (!file->Open(path, "Global\\QVICAVCLOG", false)) {
    SetLogger(nullptr, nullptr);
    return;
  }
  // The logger writes through the raw file pointer, so the file goes to SetLogger alongside it and
  // is held as long as the logger.
  auto logger = std::make_unique<CDefaultLogger>(file.get(), level);
  // Affixes are cloned into the logger, so temporaries suffice. A line reads date, process and
  // thread ids, any level tag, the text, a full stop, then CRLF.
  logger->AddPrefix(CLogPrefixDate());
  logger->AddPrefix(CLogPrefixTIdPId());
  logger->AddPostfix(CLogPostfixPoint());
  logger->AddPostfix(CLogPostfixLinebreak());
  SetLogger(std::move(logger), std::move(file));
  if ((level & kLevelStatistics) != 0) {
    m_statistics = true;
    ICA_LOG(kLevelStatistics) << "Statistics enabled";
  }
}

// HKCU is checked before HKLM, and the first key that exists with a SISActive DWORD decides. For
// example, HKCU 0 with HKLM 1 gives false. With neither present the result is false.
bool CVirtualDriver::IsSessionInSessionActive() {
  for (const auto& [root, name] : {std::pair{HKEY_CURRENT_USER, "HKCU"}, std::pair{HKEY_LOCAL_MACHINE, "HKLM"}}) {
    System::CRegKey key(root, kPluginKey);
    if (!key.Open(false, KEY_READ)) continue;
    DWORD active = 0;
    if (!System::CRegValue(key, "SISActive").GetDWORD(active)) continue;
    ICA_LOG(kLevelTrace) << "Session-In-Session " << (active != 0 ? "enabled" : "disabled") << " via " << name;
    return active != 0;
  }
  ICA_LOG(kLevelTrace) << "Session-In-Session disabled per default";
  return false;
}

// Only the in-process stream is made here. The other kinds come from MakeOtherStream with the
// plug-in directory.
std::unique_ptr<CClientStream> CVirtualDriver::MakeStream(int kind) {
  switch (kind) {
    case kStreamDll:
      return std::make_unique<CClientStreamDll>();
    default:
      return MakeOtherStream(kind, m_pluginDirectory);
  }
}

// Fills the slots once, so a later Open with slot 0 already set keeps the existing streams. With
// session-in-session both slots get a stream, and neither is Init'ed here. Otherwise only slot 0
// gets one: the in-process library first, then the program stream.
bool CVirtualDriver::CreateClientStreams() {
  if (m_slots[0].stream) return true;
  if (IsSessionInSessionActive()) {
    // Session-in-session needs the client itself to run inside a remote session. Otherwise no
    // stream is made and Open fails.
    if (!IsRunningInRemoteSession(m_pluginDirectory)) {
      ICA_LOG(kLevelError) << "Ica client is not running within a a session";
      return false;
    }
    auto vc = MakeStream(kStreamVc);
    auto vd = MakeStream(kStreamVd);
    if (!vc || !vd) {
      ICA_LOG(kLevelError) << "Allocation of Session-In-Session stream failed";
      return false;
    }
    m_slots[0].stream = std::move(vc);
    m_slots[1].stream = std::move(vd);
    ICA_LOG(kLevelTrace) << "Session-In-Session stream initialized";
    return true;
  }
  // The in-process stream is kept only when Init returns 0. A failed Init drops it and falls
  // through to the program stream without registering the exit handler.
  if (auto dll = MakeStream(kStreamDll)) {
    if (dll->Init(m_pluginDirectory) == 0) {
      ICA_LOG(kLevelTrace) << "Default Quorvane Client stream initialized";
      CleanUpBeforeTheLibraryAtExit();
      m_slots[0].stream = std::move(dll);
      return true;
    }
  } else {
    ICA_LOG(kLevelError) << "Allocation of dll client stream failed";
    return false;
  }
  auto exe = MakeStream(kStreamExe);
  if (!exe) {
    ICA_LOG(kLevelError) << "Allocation of exe client stream failed";
    return false;
  }
  // If the program stream also fails Init, slot 0 stays empty and Open reports a bad argument.
  if (exe->Init(m_pluginDirectory) != 0) return false;
  ICA_LOG(kLevelTrace) << "Quorvane TCP Client stream initialized";
  m_slots[0].stream = std::move(exe);
  return true;
}

// Entry point for DriverOpen, in the order logging, streams, channels. A failure returns at once,
// and streams already placed in the slots stay there until Cleanup.
int CVirtualDriver::Open(VdDriver* driver, VdOpen* open, std::uint16_t* size) {
  if (driver == nullptr || open == nullptr) return VD_STATUS_BAD_ARGUMENT;
  InitLogging();
  ICA_LOG(kLevelTrace) << "DriverOpen " << Logging::Hex(driver) << "," << Logging::Hex(open);
  if (!CreateClientStreams()) {
    ICA_LOG(kLevelError) << "No client stream could be set up: the plug-in is not used";
    return VD_STATUS_BAD_ARGUMENT;
  }
  const int result = OpenVirtualChannels(driver, open, size);
  if (result != 0) return result;
  ICA_LOG(kLevelTrace) << "Virtual channel successfully initialized";
  return VD_STATUS_SUCCESS;
}

// For each slot with a stream, asks the WD for a channel number by name, records it in the open's
// channel mask, registers the write hook and keeps the procedures the hook returns. The first
// failure returns at once, and slots handled before it stay opened.
int CVirtualDriver::OpenVirtualChannels(VdDriver* driver, VdOpen* open, std::uint16_t* size) {
  if (driver == nullptr || open == nullptr) return VD_STATUS_BAD_ARGUMENT;
  open->channelMask = 0;
  // The open's own link is preferred over the driver's.
  WdLink* link = open->wdLink != nullptr ? open->wdLink : driver->wdLink;
  if (link == nullptr) {
    ICA_LOG(kLevelError) << "Opening channels failed: the WD gave no link";
    return VD_STATUS_BAD_ARGUMENT;
  }
  for (Slot& slot : m_slots) {
    if (!slot.stream) continue;
    if (size != nullptr) *size = 24;
    VdOpenVirtualChannel channel{slot.name, 0};
    WdInformation query{VD_INFO_OPEN_VIRTUAL_CHANNEL, &channel, sizeof channel};
    int r = link->procedures[WD_PROCEDURE_QUERY_INFORMATION](link->wd, &query);
    if (r != 0) {
      ICA_LOG(kLevelError) << "Opening channel '" << slot.name << "' failed with error " << r;
      return r;
    }
    if (channel.channelNumber >= 32) {
      // The channel mask has 32 bits: a higher number cannot be recorded.
      ICA_LOG(kLevelError) << "Channel '" << slot.name << "' got number " << channel.channelNumber
                           << ", above the 31 the channel mask holds";
      return VD_STATUS_BAD_ARGUMENT;
    }
    slot.channelNumber = channel.channelNumber;
    // Example: channel number 7 sets bit 0x80. Both slots' bits add up because the mask was
    // cleared before the loop.
    open->channelMask |= 1u << channel.channelNumber;
    driver->privateData = nullptr;
    VdWriteHook hook{};
    hook.channelNumber = slot.channelNumber;
    hook.driver = driver;
    // A captureless lambda converts to a plain function pointer, so arrivals reach the singleton
    // rather than any pointer stored in the driver.
    hook.dataArrival = [](VdDriver* d, std::uint16_t number, const std::uint8_t* data, std::uint16_t length) {
      TheVirtualDriver().DataArrival(d, number, data, length);
    };
    WdInformation set{VD_INFO_VIRTUAL_WRITE_HOOK, &hook, sizeof hook};
    r = link->procedures[WD_PROCEDURE_SET_INFORMATION](link->wd, &set);
    if (r != 0) {
      ICA_LOG(kLevelError) << "Registering writehook failed with error " << r;
      return r;
    }
    // The WD fills these into the hook during SET_INFORMATION, and SendToServer calls them with
    // wdData.
    slot.wdData = hook.wdData;
    slot.outBufReserve = hook.outBufReserve;
    slot.outBufAppend = hook.outBufAppend;
    slot.outBufWrite = hook.outBufWrite;
    slot.appendVdHeader = hook.appendVdHeader;
    slot.opened = true;
    ICA_LOG(kLevelTrace) << "Stored function pointers";
    ICA_LOG(kLevelTrace) << "pWd = " << Logging::Hex(hook.wdData);
    ICA_LOG(kLevelTrace) << "OutBufReserve = " << Logging::Hex(reinterpret_cast<void*>(hook.outBufReserve));
    ICA_LOG(kLevelTrace) << "OutBufAppend = " << Logging::Hex(reinterpret_cast<void*>(hook.outBufAppend));
    ICA_LOG(kLevelTrace) << "OutBufWrite = " << Logging::Hex(reinterpret_cast<void*>(hook.outBufWrite));
    ICA_LOG(kLevelTrace) << "AppendVdHeader = " << Logging::Hex(reinterpret_cast<void*>(hook.appendVdHeader));
    // A frame's header takes 5 bytes of each write; 5 or less leaves nothing for data.
    if (hook.maximumWriteSize <= 5) {
      ICA_LOG(kLevelError) << "Allocation of " << kReceiveBufferSize << " bytes failed: the maximum write size "
                           << hook.maximumWriteSize << " leaves no room for data";
      return VD_STATUS_NO_MEMORY;
    }
    // Example: a maximum write size of 2048 gives 2043 data bytes per frame, which is also the
    // most Poll asks one client Read for.
    slot.maxDataSize = static_cast<std::uint16_t>(hook.maximumWriteSize - 5);
    // The receive buffer starts at kReceiveBufferSize, and the send buffer holds exactly one
    // frame's data.
    if (!slot.receiveBuffer.Resize(kReceiveBufferSize, false) || !slot.sendBuffer.Resize(slot.maxDataSize, false)) {
      ICA_LOG(kLevelError) << "Allocation of " << (slot.maxDataSize + kReceiveBufferSize) << " bytes failed";
      return VD_STATUS_NO_MEMORY;
    }
    slot.pending = 0;
  }
  return VD_STATUS_SUCCESS;
}

// Ends connections and streams and clears the logger, so the next Open starts from empty slots.
int CVirtualDriver::Close() {
  ICA_LOG(kLevelTrace) << "DriverClose";
  Cleanup();
  return VD_STATUS_SUCCESS;
}

// Needs a buffer of at least sizeof(VdModuleInfo). A smaller or missing one gets the needed size
// written back into byteCount with BUFFER_TOO_SMALL, so the caller can retry.
int CVirtualDriver::Info(VdDriver* driver, VdInfoBuffer* info, std::uint16_t* size) {
  if (driver == nullptr || info == nullptr) return VD_STATUS_BAD_ARGUMENT;
  if (size != nullptr) *size = 8;
  if (info->byteCount < sizeof(VdModuleInfo) || info->buffer == nullptr) {
    info->byteCount = sizeof(VdModuleInfo);
    return VD_STATUS_BUFFER_TOO_SMALL;
  }
  VdModuleInfo record{};
  record.byteCount = sizeof(VdModuleInfo);
  record.moduleClass = VD_MODULE_CLASS_VIRTUAL_DRIVER;
  record.versionLow = 1;
  record.versionHigh = 1;
  std::memcpy(record.hostModuleName, "ICA", 3);
  record.channelMask = driver->channelMask;
  // The reported maximum data size is the largest among the opened slots, or zero when none is
  // opened, since the record starts value-initialized.
  for (const Slot& slot : m_slots)
    if (slot.opened && slot.maxDataSize > record.maximumDataSize) record.maximumDataSize = slot.maxDataSize;
  std::memcpy(info->buffer, &record, sizeof record);
  info->byteCount = sizeof(VdModuleInfo);
  return VD_STATUS_SUCCESS;
}

// Called through the write hook for each server frame. The frame goes to the first slot whose
// channel number matches; empty frames and frames for no opened slot are ignored.
void CVirtualDriver::DataArrival(VdDriver* driver, std::uint16_t channel, const std::uint8_t* data,
                                 std::uint16_t length) {
  ICA_LOG(kLevelTrace) << "ICADataArrival " << Logging::Hex(driver) << "," << channel << "," << Logging::Hex(data)
                       << "," << length;
  if (data == nullptr || length == 0) return;
  for (int i = 0; i < 2; ++i) {
    Slot& slot = m_slots[i];
    if (!slot.stream || !slot.opened || slot.channelNumber != channel) continue;
    // The buffer keeps its storage while the arrival fits.
    if (!slot.receiveBuffer.Resize(length, true)) {
      ICA_LOG(kLevelError) << "Allocation of " << length << " bytes failed";
      return;
    }
    // The buffer now holds exactly this frame, and InterpretReceivedData takes the frame's length
    // from the buffer's size.
    slot.receiveBuffer.CopyAt(data, length, 0);
    InterpretReceivedData(i);
    return;
  }
}

// Slot 1 forwards the whole frame to its stream, first opening a connection if none is open. Slot
// 0 reads the first byte as a command and the rest as payload.
void CVirtualDriver::InterpretReceivedData(int index) {
  ICA_LOG(kLevelTrace) << "InterpretReceivedData";
  Slot& slot = m_slots[index];
  const std::uint8_t* received = slot.receiveBuffer.GetData();
  const DWORD length = slot.receiveBuffer.GetSize();
  if (!slot.stream || length == 0) return;
  if (index == 1) {
    if (slot.handle == 0) {
      const DWORD r = slot.stream->Open(&slot.handle);
      if (r != 0) {
        slot.handle = 0;
        ICA_LOG(kLevelError) << "CClientStream::Open failed with" << r;
        return;
      }
    }
    const DWORD r = slot.stream->Write(slot.handle, received, length, 0);
    if (r != 0) ICA_LOG(kLevelError) << "CClientStream::Write failed with" << r;
    return;
  }
  // Example: bytes 03 41 42 write the two bytes 41 42 to the client. 01 opens a connection and 02
  // closes it. Any other first byte is logged and ignored.
  const std::uint8_t command = received[0];
  switch (command) {
    case kCommandOpen: {
      if (m_statistics) {
        // An open command starts a new job: all three time sums restart from zero, and the job
        // stopwatch starts now.
        m_jobDuration = m_clientTime = m_channelTime = 0;
        m_jobWatch.Restart();
        m_clientWatch.Restart();
      }
      if (slot.handle != 0) {
        // A new job while the last one's connection is still open: that connection ends first.
        ICA_LOG(kLevelWarning) << "Open command while a client connection is open: closing it first";
        slot.stream->Close(slot.handle);
        slot.handle = 0;
        slot.pending = 0;
      }
      // A failed open leaves handle 0, and Poll skips slot 0 while its handle is 0.
      const DWORD r = slot.stream->Open(&slot.handle);
      if (r == 0) {
        ICA_LOG(kLevelTrace) << "Client connection opened";
      } else {
        slot.handle = 0;
        ICA_LOG(kLevelError) << "Opening the client connection failed with error " << r;
      }
      if (m_statistics) m_clientTime += m_clientWatch.Elapsed();
      break;
    }
    case kCommandClose:
      if (m_statistics) m_clientWatch.Restart();
      // Handle and pending are reset either way, so bytes of this connection that the WD had not
      // yet taken are dropped.
      slot.stream->Close(slot.handle);
      slot.handle = 0;
      slot.pending = 0;
      ICA_LOG(kLevelTrace) << "Client connection closed";
      if (m_statistics) {
        m_clientTime += m_clientWatch.Elapsed();
        // The job duration covers the span from the last open command to this close.
        m_jobDuration += m_jobWatch.Elapsed();
        ReportStatistics();
      }
      break;
    case kCommandData: {
      if (m_statistics) m_clientWatch.Restart();
      // The payload skips the command byte, so a one-byte data frame writes zero bytes.
      const DWORD r = slot.stream->Write(slot.handle, received + 1, length - 1, 0);
      if (r == 0) {
        ICA_LOG(kLevelTrace) << "Sent " << (length - 1) << " bytes to client";
      } else if (slot.handle == 0) {
        ICA_LOG(kLevelError) << "Data of " << (length - 1) << " bytes refused: no client connection is open";
      }
      if (m_statistics) m_clientTime += m_clientWatch.Elapsed();
      break;
    }
    default:
      ICA_LOG(kLevelError) << "Unknown communication byte: " << static_cast<unsigned>(command);
      break;
  }
}

// Wait time is the part of the job that neither the client nor the channel accounts for. Example:
// a 1000 ms job with 300 ms client and 200 ms channel time gives 500 ms wait, or 50 %. A zero
// duration gives 0 %.
void CVirtualDriver::ReportStatistics() {
  const double wait = m_jobDuration - m_channelTime - m_clientTime;
  const double percentage = m_jobDuration > 0 ? wait / m_jobDuration * 100.0 : 0.0;
  ICA_LOG(kLevelStatistics) << " ";
  ICA_LOG(kLevelStatistics) << "#######  Statistic ########";
  ICA_LOG(kLevelStatistics) << "Duration of job: " << m_jobDuration << " milliseconds";
  ICA_LOG(kLevelStatistics) << "Client time:     " << m_clientTime << " milliseconds";
  ICA_LOG(kLevelStatistics) << "VC time:         " << m_channelTime << " milliseconds";
  ICA_LOG(kLevelStatistics) << "Wait time:       " << wait << " milliseconds";
  ICA_LOG(kLevelStatistics) << "Percentage Wait: " << percentage << " %";
  ICA_LOG(kLevelStatistics) << " ";
}

// Tries both opened slots on each call. Slot 0 is tried only with an open connection, and slot 1
// opens its connection on demand. Pending bytes from a send that found no room go out before any
// new read. Returns NO_DATA if nothing was sent and SUCCESS if a slot sent. NO_OUTPUT_ROOM is
// returned if any send found no room, even when the other slot sent. Any other send error returns
// at once.
int CVirtualDriver::Poll(VdDriver* driver, VdPoll* poll, std::uint16_t*) {
  if (m_firstPoll) {
    m_firstPoll = false;
    ICA_LOG(kLevelTrace) << "DriverPoll() called first time";
  }
  // The first-poll trace comes before the argument check, so it is logged even for a bad call.
  if (driver == nullptr || poll == nullptr) return VD_STATUS_BAD_ARGUMENT;
  int result = VD_STATUS_NO_DATA;
  for (int i = 0; i < 2; ++i) {
    Slot& slot = m_slots[i];
    if (!slot.stream || !slot.opened) continue;
    if (slot.handle == 0) {
      if (i == 0) continue;
      const DWORD r = slot.stream->Open(&slot.handle);
      if (r != 0) {
        slot.handle = 0;
        ICA_LOG(kLevelError) << "CClientStream::Open failed with" << r;
        continue;
      }
    }
    if (slot.pending == 0) {
      if (i == 0 && m_statistics) m_clientWatch.Restart();
      DWORD n = 0;
      const DWORD r =
          slot.stream->Read(slot.handle, slot.sendBuffer.GetData(), slot.maxDataSize, &n, kPollReadTimeoutMs);
      // These three results mean nothing is ready yet, and the slot is skipped without logging.
      if (r == kErrorNoData || r == kErrorOperationAborted || r == kErrorIoIncomplete) continue;
      if (r != 0) {
        ICA_LOG(kLevelError) << "CClientStream::Read failed with" << r;
        continue;
      }
      if (n == 0) continue;
      // Client time counts only reads that returned data; the time of an empty or failed read is
      // not added.
      if (i == 0 && m_statistics) m_clientTime += m_clientWatch.Elapsed();
      slot.pending = n;
    }
    if (m_statistics) m_channelWatch.Restart();
    const int s = SendToServer(slot, slot.pending);
    if (m_statistics) m_channelTime += m_channelWatch.Elapsed();
    // NO_DATA from the send is treated like success and clears the pending bytes.
    if (s == VD_STATUS_SUCCESS || s == VD_STATUS_NO_DATA) {
      slot.pending = 0;
      if (result == VD_STATUS_NO_DATA) result = VD_STATUS_SUCCESS;
      continue;
    }
    // The bytes stay in the send buffer and go first on the next poll.
    if (s == VD_STATUS_NO_OUTPUT_ROOM) {
      result = VD_STATUS_NO_OUTPUT_ROOM;
      continue;
    }
    return s;
  }
  return result;
}

// Frames `n` bytes of the send buffer for the slot's channel. It reserves room for the data plus
// four bytes, appends the header and then the data, and writes. Only a failed reserve becomes
// NO_OUTPUT_ROOM, which Poll retries. Other errors pass through unchanged.
int CVirtualDriver::SendToServer(Slot& slot, DWORD n) {
  const auto size = static_cast<std::uint16_t>(n);
  if (slot.outBufReserve(slot.wdData, static_cast<std::uint16_t>(n + 4)) != 0) {
    ICA_LOG(kLevelError) << "OutBufReserve for " << n << " bytes failed";
    return VD_STATUS_NO_OUTPUT_ROOM;
  }
  int r = slot.appendVdHeader(slot.wdData, slot.channelNumber, size);
  if (r != 0) {
    ICA_LOG(kLevelError) << "AppendVdHeader failed with error " << r;
    return r;
  }
  r = slot.outBufAppend(slot.wdData, slot.sendBuffer.GetData(), size);
  if (r != 0) {
    ICA_LOG(kLevelError) << "OutBufAppend failed with error " << r;
    return r;
  }
  r = slot.outBufWrite(slot.wdData);
  if (r != 0) {
    ICA_LOG(kLevelError) << "OutBufWrite failed with error " << r;
    return r;
  }
  ICA_LOG(kLevelTrace) << "Sent " << n << " bytes to server";
  return VD_STATUS_SUCCESS;
}

// Closes any open connection, finalizes and frees each stream, resets each slot's handle, flags,
// pending count and buffers, then removes the logger. Runs from Close, the destructor and the exit
// handler.
void CVirtualDriver::Cleanup() {
  ICA_LOG(kLevelTrace) << "Cleanup";
  for (Slot& slot : m_slots) {
    if (slot.stream) {
      if (slot.handle != 0) slot.stream->Close(slot.handle);
      const DWORD r = slot.stream->Finalize();
      if (r != 0) ICA_LOG(kLevelError) << "Cleanup of client stream failed with error " << r;
      slot.stream.reset();
    }
    slot.handle = 0;
    slot.opened = false;
    slot.pending = 0;
    slot.sendBuffer.Free();
    slot.receiveBuffer.Free();
  }
  Logging::SetLogger(nullptr, nullptr);
}

CVirtualDriver& TheVirtualDriver() {
  // Made on first use and cleaned up when the plug-in is unloaded, closed or not.
  static CVirtualDriver driver(System::OwnModuleDirectory());
  return driver;
}

}  // namespace Quorvane::VirtualChannel
